// wss: the peer is verified against the trusted certificates and the name
// dialled, and the name is sent for server name indication.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "libs/websocket/testing/script_server.h"
#include "libs/websocket/websocket.h"

namespace tarvo::websocket {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

// A self-signed certificate for localhost and 127.0.0.1, as PEM texts.
struct TestCert {
  // certPem serves both ends: the server presents it, and the fixture writes it to caFile as the
  // client's trusted root.
  std::string certPem, keyPem;
};

// Builds the certificate in memory, signs it with its own key and returns both as text. The
// signature covers all the other fields, so X509_sign has to come after the last extension is
// added.
TestCert makeCert() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Offsets in seconds from now: valid from an hour ago until an hour ahead, so a slightly
  // different clock does no harm.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-issued.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The address needs an IP entry of its own, since OpenSSL does not match an address against DNS
  // entries. CA:TRUE fits its second role as the root in caFile.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the original is still owned here and freed next.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto toText = [](BIO* b) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a password.
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestCert out{toText(cb), toText(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Serves one wss connection: echoes the first message, then closes.
class TlsEchoServer {
 public:
  // The acceptor is already listening when the constructor returns, so a client may connect before
  // serve reaches accept. The certificate and key are loaded before the thread starts because
  // serve uses them.
  explicit TlsEchoServer(const TestCert& cert)
      : ssl_(net::ssl::context::tls_server),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    ssl_.use_certificate_chain(net::buffer(cert.certPem));
    ssl_.use_private_key(net::buffer(cert.keyPem), net::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsEchoServer() {
    // A connection of its own ends the accept if no client came.
    beast::error_code ec;
    // If a client was served, this connection just waits in the listen queue, and join waits for
    // serve to finish.
    tcp::socket s(ioc_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  // The server name the client sent ("" when none), once the connection ended.
  std::string ServerName() { return serverName_.get_future().get(); }

 private:
  // Runs blocking calls on its own thread. Failures arrive in ec or as exceptions, and each path
  // goes on to set_value, without which ServerName would not get its answer.
  void serve() {
    std::string sni;
    try {
      tcp::socket socket(ioc_);
      acceptor_.accept(socket);
      bws::stream<net::ssl::stream<tcp::socket>> ws(std::move(socket), ssl_);
      beast::error_code ec;
      ws.next_layer().handshake(net::ssl::stream_base::server, ec);
      const char* name =
          SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      // Read even after a failed handshake. The pointer belongs to the TLS session, so it is
      // copied before ws goes away.
      sni = name ? name : "";
      if (!ec) {
        ws.set_option(bws::stream_base::decorator([](bws::response_type& res) {
          res.set(beast::http::field::sec_websocket_protocol, "graphql-ws");
        }));
        ws.accept(ec);
      }
      if (!ec) {
        beast::flat_buffer buf;
        ws.read(buf, ec);
        if (!ec) {
          ws.text(true);
          ws.write(buf.data(), ec);
        }
        // Gives the client's second Read its normal close code.
        ws.close(bws::close_code::normal, ec);
      }
    } catch (...) {
    }
    serverName_.set_value(sni);
  }

  net::io_context ioc_;
  net::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::promise<std::string> serverName_;
  std::thread thread_;
};

class WssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert = makeCert();
    // The process id keeps test processes that run at the same time from sharing a file.
    caFile = std::filesystem::temp_directory_path() /
             ("tarvo_wss_test_" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a test dials.
    std::ofstream(caFile) << cert.certPem;
  }
  void TearDown() override { std::filesystem::remove(caFile); }

  TestCert cert;
  std::filesystem::path caFile;
};

TEST_F(WssTest, TrustedCertificateForTheDialledNameConnects) {
  for (std::string host : {"localhost", "127.0.0.1"}) {
    // A new server for each host, because one serves a single connection and its promise can be
    // read once.
    TlsEchoServer server(cert);
    DialOptions o;
    o.subprotocols = {"graphql-ws"};
    o.caFile = caFile.string();
    o.timeout = 10s;
    const std::string port = std::to_string(server.Port());
    auto c = Conn::Dial("wss://" + host + ":" + port + "/q", o);
    ASSERT_TRUE(c.ok()) << host << ": " << c.error().Text();
    ASSERT_TRUE((*c)->WriteText("over tls", 10s).ok());
    auto m = (*c)->Read(10s);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(*m, "over tls");
    m = (*c)->Read(10s);
    EXPECT_EQ(CloseCode(m.error()), kCloseNormal);
    // A name is sent for server name indication; an address is not.
    EXPECT_EQ(server.ServerName(), host == "localhost" ? "localhost" : "");
  }
}

TEST_F(WssTest, UntrustedCertificateIsRefused) {
  TlsEchoServer server(cert);
  // caFile stays unset while the dialled name does match the certificate, so the refusal is about
  // trust and not about the name.
  DialOptions o;
  o.timeout = 10s;
  auto c = Conn::Dial("wss://localhost:" + std::to_string(server.Port()) + "/q", o);
  ASSERT_FALSE(c.ok());
  // This is OpenSSL's own reason text, which the client must keep in its error.
  EXPECT_NE(c.error().Text().find("certificate verify failed"), std::string::npos)
      << c.error().Text();
}

}  // namespace
}  // namespace tarvo::websocket
