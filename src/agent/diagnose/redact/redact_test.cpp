#include "agent/diagnose/redact/redact.h"

#include <gtest/gtest.h>

#include <regex>

namespace vl::diagnose::redact {
namespace {

TEST(Anonymizer, AddressesAreReplacedInOrderAndStayConsistent) {
  Anonymizer a;
  EXPECT_EQ(a.AnonymizeIPString("203.0.113.5"), "198.51.100.0");
  EXPECT_EQ(a.AnonymizeIPString("203.0.113.6"), "198.51.100.1");
  EXPECT_EQ(a.AnonymizeIPString("203.0.113.5"), "198.51.100.0");
  // Replacements already issued, and the next one, are left alone.
  for (const char* issued : {"198.51.100.0", "198.51.100.1", "198.51.100.2"})
    EXPECT_EQ(a.AnonymizeIPString(issued), issued);
  EXPECT_EQ(a.AnonymizeIPString("198.51.100.50"), "198.51.100.2");

  Anonymizer b;
  EXPECT_EQ(b.AnonymizeIPString("2001:db8::1"), "100::");
  EXPECT_EQ(b.AnonymizeIPString("2001:db8::1%eth0"), "100::1");
  EXPECT_EQ(b.AnonymizeIPString("::ffff:8.8.8.8"), "100::2");
}

TEST(Anonymizer, AddressesThatStay) {
  Anonymizer a;
  for (const char* kept : {"10.1.2.3", "::ffff:192.168.1.1", "127.0.0.1", "fe80::1%3", "0.0.0.0", "::", "8.8.8.8",
                           "2620:fe::fe", "100.100.1.1", "224.0.0.251", "fd00::1", "ff02::1"})
    EXPECT_EQ(a.AnonymizeIPString(kept), kept);
  EXPECT_EQ(a.AnonymizeIPString("1.2.3.4:80"), "1.2.3.4:80");
  EXPECT_EQ(a.AnonymizeIPString("2001:db8::/32"), "2001:db8::/32");
  EXPECT_EQ(a.AnonymizeIPString("01.2.3.4"), "01.2.3.4");
  EXPECT_EQ(a.AnonymizeIPString("FE80::1"), "fe80::1");
}

TEST(Anonymizer, Domains) {
  Anonymizer a;
  for (const char* kept : {"host.veltrana.internal", "x.anon-ab12C.domain", "localhost", ""})
    EXPECT_EQ(a.AnonymizeDomain(kept), kept);
  const std::string first = a.AnonymizeDomain("a.example.org.");
  const std::string second = a.AnonymizeDomain("b.example.org");
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(a\.anon-[A-Za-z0-9]{5}\.domain\.)"))) << first;
  EXPECT_EQ(second, "b" + first.substr(1, first.size() - 2));
  EXPECT_NE(a.AnonymizeDomain("b.Example.org"), second) << "letter case counts";
}

TEST(Anonymizer, URIs) {
  Anonymizer a;
  const std::string stun = a.AnonymizeURI("stun:stun.example.net:3478");
  EXPECT_TRUE(std::regex_match(stun, std::regex(R"(stun:stun\.anon-[A-Za-z0-9]{5}\.domain:3478)"))) << stun;
  const std::string https = a.AnonymizeURI("https://ana:pw@api.corp.example.com:8443/v1/x?y=1#f");
  EXPECT_TRUE(std::regex_match(
      https, std::regex(R"(https://redacted@api\.corp\.anon-[A-Za-z0-9]{5}\.domain:8443/v1/x\?y=redacted#f)")))
      << https;
  EXPECT_EQ(a.AnonymizeURI("not a url"), "not a url");
  // Address literals take the address replacements, IPv6 in brackets too.
  EXPECT_EQ(a.AnonymizeURI("rels://[2001:db8::1]:443"), "rels://[100::]:443");
  EXPECT_EQ(a.AnonymizeURI("https://203.0.113.5/x"), "https://198.51.100.0/x");
  EXPECT_EQ(a.AnonymizeURI("turn:203.0.113.5:3478"), "turn:198.51.100.0:3478");
  EXPECT_EQ(a.AnonymizeURI("https://10.0.0.1:8443"), "https://10.0.0.1:8443");
}

// What a URL carries beside its host: the user information and the values
// of its query and fragment never come out, whatever the scheme.
TEST(Anonymizer, URLSecrets) {
  const struct {
    const char* in;
    const char* want;  // a regular expression
  } cases[] = {
      {"https://user:pass@203.0.113.5/a/b?token=abc&x=1",
       R"(https://redacted@198\.51\.100\.0/a/b\?token=redacted&x=redacted)"},
      {"https://user@10.0.0.1/", R"(https://redacted@10\.0\.0\.1/)"},
      {"https://10.0.0.1/cb?code=s3cret;state=xyz&flag&empty=",
       R"(https://10\.0\.0\.1/cb\?code=redacted;state=redacted&redacted&empty=)"},
      {"https://10.0.0.1/#access_token=abc&section", R"(https://10\.0\.0\.1/#access_token=redacted&section)"},
      {"ftp://u:p@files.example.com/x", R"(ftp://redacted@files\.anon-\w{5}\.domain/x)"},
      {"postgres://admin:hunter2@10.0.0.9:5432/db?apikey=pw",
       R"(postgres://redacted@10\.0\.0\.9:5432/db\?apikey=redacted)"},
      {"turn:10.0.0.1:3478?transport=udp", R"(turn:10\.0\.0\.1:3478\?transport=redacted)"},
  };
  for (const auto& c : cases) {
    Anonymizer a;
    const std::string uri = a.AnonymizeURI(c.in);
    EXPECT_TRUE(std::regex_match(uri, std::regex(c.want))) << c.in << " -> " << uri;
    const std::string line = Anonymizer().AnonymizeString(std::string("GET ") + c.in + " failed");
    for (const char* secret : {"pass", "abc", "s3cret", "xyz", "hunter2", ":p@", "user", "admin"})
      EXPECT_EQ(line.find(secret), std::string::npos) << c.in << " -> " << line;
  }
}

// Every name that reads as a host is replaced, whether or not it was seen
// before; file names, versions, durations and source positions stay.
TEST(Anonymizer, UnseenHostNamesInFreeText) {
  const struct {
    const char* in;
    const char* want;  // a regular expression
  } cases[] = {
      {"dial tcp db.internal.example.com:443: refused", R"(dial tcp db\.internal\.anon-\w{5}\.domain:443: refused)"},
      {"resolved shop.example.net.", R"(resolved shop\.anon-\w{5}\.domain\.)"},
      {"peer=host-1.corp.example", R"(peer=host-1\.anon-\w{5}\.domain)"},
      {"mail to ada@example.test", R"(mail to ada@anon-\w{5}\.domain)"},
      {"_sip._tcp.example.org SRV", R"(_sip\._tcp\.anon-\w{5}\.domain SRV)"},
      {"name xn--bcher-kva.xn--p1ai", R"(name anon-\w{5}\.domain)"},
      {"agent/engine/connect.cpp:412 wrote /var/log/veltrana/client.log and veltrana.sock",
       R"(agent/engine/connect\.cpp:412 wrote /var/log/veltrana/client\.log and veltrana\.sock)"},
      {"version 0.12.3 after 1.5s, e.g. now", R"(version 0\.12\.3 after 1\.5s, e\.g\. now)"},
      {"host.veltrana.internal x.anon-ab12C.domain localhost",
       R"(host\.veltrana\.internal x\.anon-ab12C\.domain localhost)"},
  };
  for (const auto& c : cases) {
    const std::string out = Anonymizer().AnonymizeString(c.in);
    EXPECT_TRUE(std::regex_match(out, std::regex(c.want))) << c.in << " -> " << out;
  }
}

TEST(Anonymizer, FreeTextAndRoutes) {
  Anonymizer a;
  const std::string domain = a.AnonymizeDomain("www.example.org");  // known before the text
  const std::string line = a.AnonymizeString(
      "peer 203.0.113.7 via https://relay.example.com/x. see example.org domain=shop.example.net, done");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex(R"(peer 198\.51\.100\.0 via https://relay\.(anon-\w{5})\.domain/x\. see )"
                                          R"((anon-\w{5})\.domain domain=shop\.(anon-\w{5})\.domain, done)")))
      << line;
  EXPECT_EQ(m[2].str() + ".domain", domain.substr(4));
  EXPECT_EQ(a.AnonymizeString("at 12:34:56 from 2001:db8::5 and [2001:db8::6]:53"),
            "at 12:34:56 from 100:: and [100::1]:53");

  Anonymizer r;
  EXPECT_EQ(r.AnonymizeRoute("203.0.113.0/24"), "198.51.100.0/24");
  EXPECT_EQ(r.AnonymizeRoute("10.0.0.0/8"), "10.0.0.0/8");
  EXPECT_TRUE(std::regex_match(r.AnonymizeRoute("*.example.org, example.com"),
                               std::regex(R"(\*\.anon-\w{5}\.domain, anon-\w{5}\.domain)")));
}

}  // namespace
}  // namespace vl::diagnose::redact

namespace vl::diagnose::redact {
namespace {

// Texts from outside of any length: long runs that each pattern looks at
// are scanned without exhausting the stack, and what they hold is still
// found.
TEST(Anonymizer, LongTexts) {
  const std::string hex(30000, 'a');
  const std::string digits(40000, '7');
  const std::string path(60000, 'p');
  Anonymizer a;
  EXPECT_EQ(a.AnonymizeString(hex), hex);
  EXPECT_EQ(a.AnonymizeString(digits + " 203.0.113.9"), digits + " 198.51.100.0");
  const std::string url = a.AnonymizeString("see https://relay.example.com/" + path + " now");
  EXPECT_TRUE(url.starts_with("see https://relay.anon-")) << url.substr(0, 80);
  EXPECT_TRUE(url.ends_with(path + " now"));
  std::string colons;
  for (int i = 0; i < 10000; ++i) colons += "ab:";
  EXPECT_EQ(a.AnonymizeString(colons).size(), colons.size());
  EXPECT_EQ(a.AnonymizeString("domain=" + path), "domain=" + path) << "one label stays";
}

}  // namespace
}  // namespace vl::diagnose::redact
