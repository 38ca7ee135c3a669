# vl_proto_library(name PROTOS a.proto ... [GRPC] [DEPS other_proto_lib ...])
#
# Generates C++ (and, with GRPC, the service stubs) from .proto files under
# proto/ into the build tree and wraps them in a static library. Generated
# headers are included as system headers so our warning flags do not apply.
set(VL_PROTO_ROOT ${PROJECT_SOURCE_DIR}/proto)
set(VL_PROTO_OUT ${PROJECT_BINARY_DIR}/proto_gen)
file(MAKE_DIRECTORY ${VL_PROTO_OUT})

function(vl_proto_library name)
  cmake_parse_arguments(A "GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  foreach(proto IN LISTS A_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE BASE_DIR ${VL_PROTO_ROOT})
    file(RELATIVE_PATH rel ${VL_PROTO_ROOT} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${VL_PROTO_OUT}/${stem}.pb.cc ${VL_PROTO_OUT}/${stem}.pb.h)
    set(args --cpp_out=${VL_PROTO_OUT})
    if(A_GRPC)
      list(APPEND outs ${VL_PROTO_OUT}/${stem}.grpc.pb.cc ${VL_PROTO_OUT}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${VL_PROTO_OUT} --plugin=protoc-gen-grpc=${VL_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${VL_PROTOC} -I ${VL_PROTO_ROOT} ${args} ${abs}
      DEPENDS ${abs} ${VL_PROTOC}
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${VL_PROTO_OUT}/${stem}.pb.cc)
    if(A_GRPC)
      list(APPEND srcs ${VL_PROTO_OUT}/${stem}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} SYSTEM PUBLIC ${VL_PROTO_OUT})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${A_DEPS})
  if(A_GRPC)
    target_link_libraries(${name} PUBLIC gRPC::grpc++)
  endif()
  # Generated code is compiled without our warning flags.
  target_compile_options(${name} PRIVATE -w)
  # ThreadSanitizer misreads messages built by uninstrumented generated code
  # and freed by instrumented code (a false use-after-free), so it is
  # instrumented too.
  if(VL_TSAN)
    target_compile_options(${name} PRIVATE -fsanitize=thread)
  endif()
endfunction()
