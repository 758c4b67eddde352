// libFuzzer target: outside bytes as the head of a file parsed as RMVB (index_parser_fuzz.h).
#include "index_parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_index_parser(data, size, IP_CONTAINER_RMVB);
}
