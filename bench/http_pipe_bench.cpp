// One HTTP pipe on the engine, started through its real start-up, fetching a file from nginx on
// 127.0.0.1 against curl fetching the same file in the same run: MB/s and CPU seconds per GiB of
// each, and their ratios. The same file again over https from an ssl server of the same nginx
// (a certificate of a test CA made at run time, which the engine trusts through "tls.ca_file"),
// against curl over https, and the pipe's https figures against its http ones. Then chunked answers of 512-byte, 4-KiB and 64-KiB chunks from the python
// test server, with curl on the same answers beside them. Received units are handed to an owner that
// drops them (as curl writes to /dev/null). Each figure is taken in several runs and given as
// min/median/max, with the load average, as the machine may be shared.
// Options: --size-mib=N (the nginx file, default 1024), --chunked-mib=N (default 64), --runs=N (3).

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/connect/http_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/data_buffer.h"
#include "tests/support/engine_env.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using kxm_test::on_engine;

constexpr double kMB = 1e6;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr u64 kMiB = 1ull << 20;
u64 g_size_mib = 1024;
u64 g_chunked_mib = 64;
int g_runs = 3;

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

struct Run {
    double seconds = 0;
    double cpu = 0;
    u64 bytes = 0;
    bool failed = true;
    double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / kMB / seconds : 0; }
    double cpu_per_gib() const { return bytes > 0 ? cpu * kGiB / static_cast<double>(bytes) : 0; }
};

// ---- the owner: buffers from the shared pool, data dropped ----

std::atomic<u64> g_delivered{0};
u64 g_file_size = 0;  // engine thread

u64 owner_get_file_size(DATA_PIPE*) { return g_file_size; }
int owner_set_file_size(DATA_PIPE*, u64 size) {
    g_file_size = size;
    return SUCCESS;
}
int owner_get_buffer(DATA_PIPE*, u8** buffer, u32* length) { return dm_get_buffer_from_data_buffer(length, buffer); }
int owner_free_buffer(DATA_PIPE*, u8** buffer, u32 size) { return dm_free_buffer_to_data_buffer(size, buffer); }
int owner_put_data(DATA_PIPE*, const RANGE*, u8** buffer, u32 length, u32 size, RESOURCE*) {
    g_delivered += length;
    return dm_free_buffer_to_data_buffer(size, buffer);
}
int owner_notify(DATA_PIPE*) { return SUCCESS; }

PIPE_FUNCTION_TABLE g_table;
PIPE_INTERFACE g_interface;

// One pipe fetches url whole; the bytes it handed over, its time and the process's CPU time.
Run pipe_fetch(const std::string& url, u64 expected) {
    Run run;
    g_delivered = 0;
    HTTP_RESOURCE* resource = nullptr;
    HTTP_PIPE* pipe = nullptr;
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    double start = bench_now();
    int ret = on_engine([&] {
        g_file_size = 0;
        int r = http_resource_create(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, 1, &resource);
        DATA_PIPE* p = nullptr;
        if (r == SUCCESS) r = http_pipe_create(nullptr, &resource->head, &p);
        if (r != SUCCESS) return r;
        dp_set_pipe_interface(p, &g_interface);
        pipe = reinterpret_cast<HTTP_PIPE*>(p);
        return http_pipe_open(p);
    });
    bool failed = ret != SUCCESS;
    for (u32 polls = 0; !failed && g_delivered.load() < expected; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (polls % 100 == 0) failed = on_engine([&] { return pipe->state == HTTP_PIPE_STATE_FAILED ? 1 : 0; }) == 1;
    }
    run.seconds = bench_now() - start;
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    run.cpu = cpu_seconds(after) - cpu_seconds(before);
    run.bytes = g_delivered.load();
    run.failed = failed || run.bytes != expected;
    on_engine([&] {
        if (pipe != nullptr) http_pipe_close(&pipe->head);
        return 0;
    });
    while (on_engine([] { return static_cast<int>(http_pipe_live_count()); }) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    on_engine([&] { return resource != nullptr ? http_resource_destroy(&resource) : 0; });
    return run;
}

// curl fetches url into /dev/null; its time and its own CPU time.
Run curl_fetch(const std::string& url, u64 expected, const std::string& ca_file) {
    Run run;
    std::vector<const char*> argv = {"curl", "-s", "-f", "-o", "/dev/null"};
    if (!ca_file.empty()) {
        argv.push_back("--cacert");
        argv.push_back(ca_file.c_str());
    }
    argv.push_back(url.c_str());
    argv.push_back(nullptr);
    double start = bench_now();
    pid_t child = -1;
    if (posix_spawnp(&child, "curl", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return run;
    int status = 0;
    rusage usage;
    if (wait4(child, &status, 0, &usage) != child) return run;
    run.seconds = bench_now() - start;
    run.cpu = cpu_seconds(usage);
    run.bytes = expected;
    run.failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return run;
}

// "min/median/max" of the values in format.
std::string summary(std::vector<double> values, const char* format) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    char out[128];
    std::string spec = std::string(format) + "/" + format + "/" + format;
    snprintf(out, sizeof out, spec.c_str(), values.front(), values[values.size() / 2], values.back());
    return out;
}

// The pipe and curl alternate on the same url, after one unmeasured round of each; the pipe's runs.
std::vector<Run> compare(const std::string& label, const std::string& url, u64 size, bool with_cpu,
                         const std::string& ca_file = "") {
    pipe_fetch(url, size);
    curl_fetch(url, size, ca_file);
    std::vector<Run> pipe_runs;
    std::vector<double> pipe_mbs, curl_mbs, mbs_ratio, pipe_cpu, curl_cpu, cpu_ratio;
    bool pipe_failed = false, curl_failed = false;
    for (int i = 0; i < g_runs; ++i) {
        Run pipe = pipe_fetch(url, size);
        Run curl = curl_fetch(url, size, ca_file);
        pipe_runs.push_back(pipe);
        pipe_failed = pipe_failed || pipe.failed;
        curl_failed = curl_failed || curl.failed;
        pipe_mbs.push_back(pipe.mb_per_s());
        curl_mbs.push_back(curl.mb_per_s());
        mbs_ratio.push_back(curl.mb_per_s() > 0 ? pipe.mb_per_s() / curl.mb_per_s() : 0);
        pipe_cpu.push_back(pipe.cpu_per_gib());
        curl_cpu.push_back(curl.cpu_per_gib());
        cpu_ratio.push_back(curl.cpu > 0 ? pipe.cpu / curl.cpu : 0);
    }
    printf("%-20s MB/s pipe %s, curl %s, pipe/curl %s", label.c_str(), summary(pipe_mbs, "%.0f").c_str(),
           summary(curl_mbs, "%.0f").c_str(), summary(mbs_ratio, "%.2f").c_str());
    if (with_cpu) {
        printf("; CPU s/GiB pipe %s, curl %s, pipe/curl %s", summary(pipe_cpu, "%.2f").c_str(),
               summary(curl_cpu, "%.2f").c_str(), summary(cpu_ratio, "%.2f").c_str());
    }
    printf("%s%s; load %s\n", pipe_failed ? " PIPE FAILED" : "", curl_failed ? " CURL FAILED" : "",
           bench_load_average().c_str());
    fflush(stdout);
    return pipe_runs;
}

// The pipe over https against the pipe over http, run by run: throughput and CPU per GiB.
void compare_tls(const std::vector<Run>& https, const std::vector<Run>& http) {
    std::vector<double> mbs, cpu;
    bool failed = false;
    for (size_t i = 0; i < https.size() && i < http.size(); ++i) {
        failed = failed || https[i].failed || http[i].failed;
        mbs.push_back(http[i].mb_per_s() > 0 ? https[i].mb_per_s() / http[i].mb_per_s() : 0);
        cpu.push_back(http[i].cpu_per_gib() > 0 ? https[i].cpu_per_gib() / http[i].cpu_per_gib() : 0);
    }
    printf("pipe https/http      MB/s %s, CPU s/GiB %s%s\n", summary(mbs, "%.2f").c_str(), summary(cpu, "%.2f").c_str(),
           failed ? " FAILED" : "");
    fflush(stdout);
}

// A file of `size` bytes: a seeded MiB repeated.
bool make_file(const std::string& path, u64 size) {
    std::vector<u8> block = kxm_test::random_bytes(kMiB, 3);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = true;
    for (u64 at = 0; at < size && ok; at += kMiB) ok = fwrite(block.data(), 1, std::min<u64>(kMiB, size - at), f) > 0;
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--size-mib=", 11) == 0) g_size_mib = strtoull(argv[i] + 11, nullptr, 10);
        if (strncmp(argv[i], "--chunked-mib=", 14) == 0) g_chunked_mib = strtoull(argv[i] + 14, nullptr, 10);
        if (strncmp(argv[i], "--runs=", 7) == 0) g_runs = atoi(argv[i] + 7);
    }
    printf("http_pipe_bench: %llu MiB from nginx, %llu MiB chunked, %d runs (min/median/max), %ld CPUs\n",
           static_cast<unsigned long long>(g_size_mib), static_cast<unsigned long long>(g_chunked_mib), g_runs,
           sysconf(_SC_NPROCESSORS_ONLN));
    kxm_test::TempDir dir;
    kxm_test::TestCa ca;
    kxm_test::TestCa::Pair pair = ca.issue("bench", "IP:127.0.0.1");
    if (!ca.ok() || pair.certificate.empty()) printf("openssl did not make the test CA: %s\n", ca.log().c_str());
    kxm_test::write_file(dir.file("download.cfg"), "tls.ca_file=" + ca.ca_file() + "\ntls.ca_dir=\n");
    if (setting_cfg_dir(dir.path().c_str()) != SUCCESS || kx_set_log_conf_path(dir.file("log.conf").c_str()) != SUCCESS ||
        kx_init(nullptr) != SUCCESS) {
        printf("the engine did not start\n");
        return 1;
    }
    g_table.get_file_size = owner_get_file_size;
    g_table.set_file_size = owner_set_file_size;
    g_table.get_data_buffer = owner_get_buffer;
    g_table.free_data_buffer = owner_free_buffer;
    g_table.put_data = owner_put_data;
    g_table.notify_dispatch_data_finish = owner_notify;
    pi_init_pipe_interface(&g_interface, PIPE_INTERFACE_COMMON, -1, nullptr, &g_table);

    {
        std::vector<kxm_test::NginxServer::Site> sites(2);
        sites[1].listen_options = "ssl";
        sites[1].directives = kxm_test::TestCa::nginx_directives(pair);
        kxm_test::NginxServer nginx(sites, "", 3600);
        u64 size = g_size_mib * kMiB;
        if (!nginx.ok() || !make_file(nginx.file("big.bin"), size)) {
            printf("nginx did not start\n");
        } else {
            const std::string mib = std::to_string(g_size_mib) + " MiB";
            std::vector<Run> http = compare("nginx " + mib, nginx.url(0, "/big.bin"), size, true);
            const std::string https_url = "https://127.0.0.1:" + std::to_string(nginx.port(1)) + "/big.bin";
            std::vector<Run> https = compare("nginx https " + mib, https_url, size, true, ca.ca_file());
            compare_tls(https, http);
        }
    }
    {
        kxm_test::TempDir files;
        u64 size = g_chunked_mib * kMiB;
        std::string body = files.file("body.bin");
        make_file(body, size);
        std::string rules = "{";
        for (u32 chunk : {512u, 4096u, 65536u}) {
            rules += std::string(rules.size() > 1 ? ", " : "") + "\"/c" + std::to_string(chunk) +
                     "\": {\"body_file\": \"" + body + "\", \"chunked\": " + std::to_string(chunk) + "}";
        }
        kxm_test::MisbehavingHttpServer server(rules + "}", 3600);
        if (!server.ok()) {
            printf("the python server did not start\n");
        } else {
            for (u32 chunk : {512u, 4096u, 65536u}) {
                compare("chunked " + std::to_string(chunk) + " B", server.url("/c" + std::to_string(chunk)), size, false);
            }
        }
    }
    kx_uninit();
    setting_cfg_dir(nullptr);
    return 0;
}
