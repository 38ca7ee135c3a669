# Encodes one text-format fixture with protoc, so the tests compare our
# generated code against bytes that another encoder produced:
#   cmake -DPROTOC=... -DPROTO_ROOT=... -DPROTO=x.proto -DTYPE=pkg.Msg -DIN=in.txtpb -DOUT=out.bin -P encode_fixture.cmake
execute_process(
  COMMAND ${PROTOC} -I ${PROTO_ROOT} --encode=${TYPE} ${PROTO}
  WORKING_DIRECTORY ${PROTO_ROOT}
  INPUT_FILE ${IN}
  OUTPUT_FILE ${OUT}
  RESULT_VARIABLE rc
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "protoc --encode=${TYPE} ${IN} failed: ${err}")
endif()
