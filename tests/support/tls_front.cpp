/*
 * Terminates TLS on a loopback port and relays the plaintext to a TCP backend on 127.0.0.1. The
 * constructor makes a fresh P-256 key and a self-signed CA certificate, loads both into the server
 * TLS context, spawns the accept loop and then runs the io_context on its own thread. Each
 * accepted client gets a serve coroutine that handshakes, connects to the backend and pumps bytes
 * each way until one side errors or closes. The destructor stops the io_context and joins the
 * thread without waiting for open relays.
 */
#include "support/tls_front.h"

#include <array>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ovrel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// as_tuple makes each awaited operation return (error, value) instead of throwing, so every loop
// here ends on its first error, end of stream included.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The mem BIO's data is not NUL-terminated; the returned size bounds the copy, which is made
  // before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // With this certificate as both subject and issuer in the context, values such as "hash" for the
  // key identifier are derived from its own public key.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed CA certificate that also serves 127.0.0.1 and localhost: (certificate PEM, key PEM).
std::pair<std::string, std::string> make_self_signed(const std::string& subject_alt_names) {
  // A fresh key for every front; key and certificate exist only in memory and leave as PEM text.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour back, so a client clock slightly behind still accepts it, until 24 hours
  // (3600 × 24 s) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ovrel test CA"), -1, -1, 0);
  // Issuer equals subject, and the certificate is signed below with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(cert, name);
  // CA:TRUE with keyCertSign lets a client load this one PEM as its trust anchor while it is also
  // the server's leaf certificate.
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, NID_key_usage, "critical,keyCertSign,digitalSignature");
  add_extension(cert, NID_subject_alt_name, subject_alt_names.c_str());
  add_extension(cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());

  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::pair<std::string, std::string> pems{bio_text(cert_bio), bio_text(key_bio)};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pems;
}

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  // A 16 KiB buffer per direction; each read is written out in full before the next read.
  std::array<char, 16384> buffer;
  for (;;) {
    auto read = co_await from.async_read_some(asio::buffer(buffer), kUseTuple);
    // A read error, end of stream included, ends the pump; the caller then closes the other side.
    if (std::get<0>(read)) break;
    auto written = co_await asio::async_write(to, asio::buffer(buffer.data(), std::get<1>(read)), kUseTuple);
    if (std::get<0>(written)) break;
  }
}

}  // namespace

struct TlsFront::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Port 0 lets the OS pick a free port; port() reads back the one chosen.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t backend_port = 0;
  std::string certificate;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket client) {
    // Shared pointers because the reverse-direction coroutine spawned below keeps its own copies
    // and can outlive this frame.
    auto tls_stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(client), tls);
    auto handshake = co_await tls_stream->async_handshake(asio::ssl::stream_base::server, kUseTuple);
    // A failed handshake drops the client before any backend connection is made.
    if (std::get<0>(handshake)) co_return;
    auto backend = std::make_shared<tcp::socket>(io);
    auto connected = co_await backend->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_port),
                                                      kUseTuple);
    if (std::get<0>(connected)) co_return;
    // Backend-to-client runs in a detached coroutine while this frame copies client-to-backend.
    // When either direction stops, it closes the socket the other is using, so that pump fails and
    // ends too.
    asio::co_spawn(io, [tls_stream, backend]() -> asio::awaitable<void> {
      co_await pump(*backend, *tls_stream);
      boost::system::error_code ignored;
      tls_stream->lowest_layer().close(ignored);
    }, asio::detached);
    co_await pump(*tls_stream, *backend);
    boost::system::error_code ignored;
    backend->close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await acceptor.async_accept(kUseTuple);
      if (std::get<0>(accepted)) co_return;
      // Each client runs detached so the loop goes straight back to accepting.
      asio::co_spawn(io, serve(std::get<1>(std::move(accepted))), asio::detached);
    }
  }
};

TlsFront::TlsFront(std::uint16_t backend_port, std::string subject_alt_names) : impl_(std::make_unique<Impl>()) {
  impl_->backend_port = backend_port;
  auto pems = make_self_signed(subject_alt_names);
  impl_->certificate = pems.first;
  // The single certificate serves as a one-element chain.
  impl_->tls.use_certificate_chain(asio::buffer(pems.first));
  impl_->tls.use_private_key(asio::buffer(pems.second), asio::ssl::context::pem);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The accept loop is spawned before run() starts, so the io_context has work and does not return
  // at once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsFront::~TlsFront() {
  // stop() makes run() return without waiting for open relays; the join must finish before Impl
  // and its io_context are destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }
const std::string& TlsFront::certificate_pem() const { return impl_->certificate; }

}  // namespace ovrel::testing
