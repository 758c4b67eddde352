// Reading a torrent whose "pieces" string is 10 MB against one SHA-1 pass over the same file read
// in the same 80 KiB blocks: the reader hashes the info bytes as they pass and copies strings in
// bulk, so it should cost a small multiple of the hash alone.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/bt/torrent_parser.h"
#include "platform/file.h"
#include "platform/os_init.h"
#include "platform/sha1.h"

namespace {

constexpr u32 kPieces = 524288;  // 20 bytes each: 10,485,760 bytes of hashes
constexpr u64 kPieceLength = 16384;

std::string bstr(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }

// The torrent file in the working directory, made once and removed at exit.
const std::string& torrent_path() {
    static const std::string path = [] {
        std::string pieces(static_cast<size_t>(kPieces) * 20, '\0');
        for (size_t i = 0; i < pieces.size(); ++i) pieces[i] = static_cast<char>(i * 2654435761u >> 24);
        const std::string info = "d6:lengthi" + std::to_string(kPieces * kPieceLength) + "e4:name" + bstr("big.iso") +
                                 "12:piece lengthi" + std::to_string(kPieceLength) + "e6:pieces" + bstr(pieces) + "e";
        const std::string torrent = "d8:announce" + bstr("http://127.0.0.1:6969/announce") + "4:info" + info + "e";
        char name[] = "torrent_parser_bench-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0 || write(fd, torrent.data(), torrent.size()) != static_cast<ssize_t>(torrent.size())) abort();
        close(fd);
        static std::string kept = name;
        atexit([] { unlink(kept.c_str()); });
        if (kx_os_init("./log.conf") != 0 || init_tp_module() != 0) abort();
        return kept;
    }();
    return path;
}

void BM_ReadTorrent(benchmark::State& state) {
    const std::string& path = torrent_path();
    for (auto _ : state) {
        TORRENT* torrent = nullptr;
        if (tp_create(&torrent, TORRENT_SWITCH_MODE_DEFAULT) != 0 || tp_parse_seed(torrent, path.c_str()) != 0) {
            state.SkipWithError("the torrent did not read");
            break;
        }
        benchmark::DoNotOptimize(torrent->info_hash[0]);
        tp_destroy(torrent);
    }
}

void BM_Sha1OfFile(benchmark::State& state) {
    const std::string& path = torrent_path();
    std::vector<u8> block(TP_READ_BLOCK_SIZE);
    for (auto _ : state) {
        FileHandle file;
        if (file.open(path.c_str(), YB_OPEN_READ_ONLY) != 0) {
            state.SkipWithError("no file");
            break;
        }
        SHA1_CTX ctx;
        sha1_initialize(&ctx);
        u32 got = 0;
        while (yb_read(file.fd(), block.data(), TP_READ_BLOCK_SIZE, &got) == 0 && got > 0) sha1_update(&ctx, block.data(), got);
        u8 digest[SHA1_DIGEST_SIZE];
        sha1_finish(&ctx, digest);
        benchmark::DoNotOptimize(digest[0]);
    }
}

}  // namespace

BENCHMARK(BM_ReadTorrent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1OfFile)->Unit(benchmark::kMillisecond)->UseRealTime();
