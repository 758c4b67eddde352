// The test CA: an `openssl ca` folder (configuration, index, serial) under a temporary folder,
// elliptic-curve keys so that making it takes little time.
#include "tests/support/test_ca.h"

#include <sys/stat.h>

namespace kxm_test {

namespace {

// The paths are relative, so `openssl ca` finds its files only when started inside the temporary
// folder, as `run` does. `unique_subject = no` lets several certificates carry the same name, and
// the policy asks for a common name alone.
const char kCaConfig[] =
    "[ ca ]\n"
    "default_ca = test_ca\n"
    "[ test_ca ]\n"
    "database = ./index.txt\n"
    "new_certs_dir = ./issued\n"
    "certificate = ./ca.crt\n"
    "private_key = ./ca.key\n"
    "serial = ./serial\n"
    "default_md = sha256\n"
    "policy = any_name\n"
    "unique_subject = no\n"
    "email_in_dn = no\n"
    "[ any_name ]\n"
    "commonName = supplied\n";

const char kEcKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";

}  // namespace

// The steps are chained, so the first failure stops the rest and leaves `ok_` false. The
// self-signed CA certificate comes first, then the one server key that `issue` and `self_signed`
// share.
TestCa::TestCa() : ca_file_(dir_.file("ca.crt")), key_(dir_.file("server.key")) {
    mkdir(dir_.file("issued").c_str(), 0755);
    ok_ = write_file(dir_.file("ca.cnf"), std::string(kCaConfig)) && write_file(dir_.file("index.txt"), std::string()) &&
          write_file(dir_.file("serial"), std::string("1000\n")) &&
          run(std::string("openssl req -x509 -new ") + kEcKey +
              " -nodes -keyout ca.key -out ca.crt -days 3650 -subj '/CN=kxm test CA'"
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
          run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out server.key");
}

// Signs in two steps, a request made with the server key and then `openssl ca`, because that
// command accepts explicit start and end dates. `name` becomes part of file names and of a quoted
// shell argument, so keep it to plain characters.
TestCa::Pair TestCa::issue(const std::string& name, const std::string& alt_names, const std::string& not_before,
                           const std::string& not_after) {
    std::string extensions = "[ server ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                             "extendedKeyUsage = serverAuth\nsubjectAltName = " + alt_names + "\n";
    // Only `not_before` decides which form is used; when it is given, `not_after` must be given
    // too.
    std::string dates = not_before.empty() ? std::string("-days 2") : "-startdate " + not_before + " -enddate " + not_after;
    bool made = write_file(dir_.file(name + ".ext"), extensions) &&
                run("openssl req -new -key server.key -subj '/CN=" + name + "' -out " + name + ".csr") &&
                run("openssl ca -batch -notext -config ca.cnf -in " + name + ".csr -out " + name + ".crt -extfile " +
                    name + ".ext -extensions server " + dates);
    if (!made) return {};
    return {dir_.file(name + ".crt"), key_};
}

TestCa::Pair TestCa::self_signed(const std::string& name, const std::string& alt_names) {
    if (!run("openssl req -x509 -new -key server.key -days 2 -subj '/CN=" + name + "' -addext subjectAltName=" +
             alt_names + " -out " + name + ".crt"))
        return {};
    return {dir_.file(name + ".crt"), key_};
}

std::string TestCa::nginx_directives(const Pair& pair) {
    return "ssl_certificate " + pair.certificate + ";\nssl_certificate_key " + pair.key + ";\n";
}

// Runs in a subshell of its own, so the `cd` does not move the test process. Output is appended,
// which keeps earlier steps in the log.
bool TestCa::run(const std::string& command) {
    int status = -1;
    log_ += run_command("cd '" + dir_.path() + "' && " + command + " 2>&1", &status);
    return status == 0;
}

}  // namespace kxm_test
