// Domain names from the network map and from the user: conversion to and
// from Punycode and the checks on them. A domain that converts is ASCII,
// converts again to itself, and reads back as Unicode to the same name.
//
// Input: one byte picks a list size for ValidateDomains; the rest is the
// text, one name per line.
#include "api/netmap/netmap.h"
#include "api/netmap/punycode.h"
#include "fuzz/driver/fuzz.h"

using namespace vl::netmap;

namespace {

void checkOne(std::string_view text) {
  (void)MatchesDomainPattern(text);
  (void)Domain::FromPunycode(text).SafeString();
  auto d = Domain::FromString(text);
  if (!d) return;
  const std::string& ascii = d->PunycodeString();
  for (char c : ascii) VL_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z'));
  auto again = Domain::FromString(ascii);
  VL_FUZZ_CHECK(again && again->PunycodeString() == ascii);
  auto unicode = d->String();
  VL_FUZZ_CHECK(unicode);
  auto back = Domain::FromString(*unicode);
  VL_FUZZ_CHECK(back && back->PunycodeString() == ascii);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vl::fuzz::Reader r(data, size);
  const size_t listMax = r.Byte() % 40;
  const auto rest = r.Rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = std::min(text.find('\n', start), text.size());
    names.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  for (const auto& n : names) checkOne(n);
  if (names.size() > listMax) names.resize(listMax);
  auto v = ValidateDomains(names);
  VL_FUZZ_CHECK(v.value.size() <= names.size());
  for (const auto& d : v.value) VL_FUZZ_CHECK(MatchesDomainPattern(d.PunycodeString()));
  (void)List::FromPunycodeList(names).SafeString();

  // The codec alone: what decodes encodes back to the same code points.
  if (auto points = punycode::Decode(text)) {
    auto enc = punycode::Encode(*points);
    VL_FUZZ_CHECK(enc);
    auto dec = punycode::Decode(*enc);
    VL_FUZZ_CHECK(dec && *dec == *points);
  }
  if (auto points = punycode::DecodeUTF8(text)) {
    VL_FUZZ_CHECK(punycode::EncodeUTF8(*points) == text);
  }
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  std::vector<std::vector<uint8_t>> out;
  for (const char* s : {
           "\x03"
           "B\xc3\xbc"
           "cher.Example\nxn--bcher-kva.example\n*.corp.example",
           "\x01_srv._tcp.example\nXN--BCHER-KVA.example",
           "\x05"
           "a.example\nxn--abc-\n\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88\nexample.",
           "\x02"
           "bcher-kva",
           "\x01xn--mnchen-3ya.de\nxn--"
           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-jeg",
       }) {
    out.push_back(vl::fuzz::Bytes(s));
  }
  return out;
}
