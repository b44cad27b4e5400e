// Authenticode signing as a distributor does it: osslsigncode with a
// certificate and a key whose password is read from a file (never given on
// a command line). The certificate is a self-signed one that openssl makes
// once per test program, which verification then trusts as its own root.
#pragma once

#include <string>
#include <vector>

#include "support/sfx.h"

namespace testsupport {

class Signer {
 public:
  Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  // Why files cannot be signed here (a tool is missing); empty: they can.
  const std::string& missing() const { return missing_; }
  // osslsigncode sign EXTRA... -in in -out out.
  RunResult sign(const std::string& in, const std::string& out, const std::vector<std::string>& extra = {}) const;
  // osslsigncode verify of file against the test certificate.
  RunResult verify(const std::string& file) const;

 private:
  TempDir dir_;
  std::string tool_;
  std::string missing_;
};

// The one signer of the test program, made on first use.
const Signer& signer();

// The program's path in PATH, or empty when there is none.
std::string find_program(const std::string& name);

}  // namespace testsupport
