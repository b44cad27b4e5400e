/*
 * Makes a throwaway certificate and key with openssl, then signs and verifies files by running
 * osslsigncode. The constructor does the set-up in order: the password file is written first,
 * because openssl reads it while it makes key.pem and cert.pem, the files that sign and verify
 * name later. If a tool is absent or openssl fails, missing_ keeps the reason, so a caller has to
 * look at missing() before signing.
 */
#include "support/signing.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace testsupport {

std::string find_program(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory, so "" gives "./openssl".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Signer::Signer() {
  tool_ = find_program("osslsigncode");
  const std::string openssl = find_program("openssl");
  if (tool_.empty() || openssl.empty()) {
    missing_ = std::string(tool_.empty() ? "osslsigncode" : "openssl") +
               " is not installed (scripts/setup.sh installs it): nothing can be signed";
    return;
  }
  write_file(dir_ / "password", std::string("tiger 7\n"));
  RunOptions o;
  o.no_stdin = true;
  o.args = {"req",      "-x509",
            "-newkey",  "ec",
            "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-keyout",  dir_ / "key.pem",
            "-out",     dir_ / "cert.pem",
            "-days",    "3650",
            "-subj",    "/CN=vuvodo test signer",
            "-passout", "file:" + (dir_ / "password")};
  RunResult r = run_program(openssl, o);
  if (r.exit_code != 0) missing_ = "openssl could not make a test certificate: " + r.err;
}

RunResult Signer::sign(const std::string& in, const std::string& out, const std::vector<std::string>& extra) const {
  RunOptions o;
  o.no_stdin = true;
  o.args = {"sign", "-certs", dir_ / "cert.pem", "-key", dir_ / "key.pem", "-readpass", dir_ / "password"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.args.insert(o.args.end(), {"-in", in, "-out", out});
  // Whatever an earlier call left at out goes first, so a file found there afterwards came from
  // this run.
  unlink(out.c_str());
  return run_program(tool_, o);
}

RunResult Signer::verify(const std::string& file) const {
  RunOptions o;
  o.no_stdin = true;
  o.args = {"verify", "-CAfile", dir_ / "cert.pem", "-in", file};
  return run_program(tool_, o);
}

const Signer& signer() {
  static Signer s;
  return s;
}

}  // namespace testsupport
