#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ovrel::testing {

// A TLS-terminating front for a plain TCP server on 127.0.0.1: accepts TLS on a port of its own with a
// freshly made self-signed certificate (CA, for 127.0.0.1 and localhost) and forwards the decrypted
// bytes both ways. Runs on a thread of its own.
class TlsFront {
 public:
  // `subject_alt_names` in OpenSSL's configuration form.
  explicit TlsFront(std::uint16_t backend_port, std::string subject_alt_names = "IP:127.0.0.1,DNS:localhost");
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;
  // The certificate in PEM, for a client to trust.
  const std::string& certificate_pem() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrel::testing
