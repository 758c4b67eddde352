// A certificate authority for TLS tests, made with the openssl command line at test time in a
// temporary folder: its certificate (what the engine is told to trust through "tls.ca_file"), one
// server key, and server certificates it signs, good ones and ones a client must refuse (another
// host, dates in the past through `openssl ca`, self-signed).
#pragma once

#include <string>

#include "tests/support/test_support.h"

namespace kxm_test {

class TestCa {
public:
    struct Pair {
        std::string certificate;  // PEM files; empty when openssl failed
        std::string key;
    };

    TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // False when openssl is missing or failed; what it printed is in log().
    bool ok() const { return ok_; }
    const std::string& log() const { return log_; }
    const std::string& ca_file() const { return ca_file_; }

    // A certificate for `name` (the file's name too) with the subjectAltName entries given
    // ("DNS:localhost", "IP:127.0.0.1"), signed by the CA. Valid from now for two days, or between
    // the dates given in the form of `openssl ca` ("20200101000000Z").
    Pair issue(const std::string& name, const std::string& alt_names, const std::string& not_before = "",
               const std::string& not_after = "");
    // The same names in a certificate signed by the server key itself.
    Pair self_signed(const std::string& name, const std::string& alt_names);

    // nginx server-block directives that serve a pair.
    static std::string nginx_directives(const Pair& pair);

private:
    bool run(const std::string& command);

    TempDir dir_;
    std::string ca_file_;
    std::string key_;
    std::string log_;
    bool ok_ = false;
};

}  // namespace kxm_test
