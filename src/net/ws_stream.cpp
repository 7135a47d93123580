#include "net/ws_stream.h"

#include "net/http_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace kc::net::detail {

namespace asio = boost::asio;

namespace {

// What one receive asks for.
constexpr std::size_t READ_AHEAD = 64 * 1024;
// TLS bytes OpenSSL may make while a send is held, before the stream counts as failed.
constexpr std::size_t LATER_MAX = 1024 * 1024;

}  // namespace

// The stream's TLS state: ciphertext received and to send, around one SSL object.
struct Tls {
    SSL* ssl = nullptr;
    std::vector<unsigned char> in = std::vector<unsigned char>(READ_AHEAD);  // ciphertext
    std::size_t in_begin = 0, in_end = 0;  // received, not yet taken by OpenSSL
    std::vector<unsigned char> out;        // ciphertext still to send, from `out_begin`
    std::size_t out_begin = 0;
    // Ciphertext made while `out` is on its way (a reply OpenSSL makes on reading): it may not
    // move the bytes under a pending send.
    std::vector<unsigned char> later;
    bool sending = false;
    Tls() = default;
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;
    ~Tls() {
        if (ssl != nullptr) SSL_free(ssl);
    }
};

namespace {

// --- OpenSSL's view of the stream's buffers ---

int bio_write(BIO* b, const char* data, int n) {
    auto* t = static_cast<Tls*>(BIO_get_data(b));
    // What OpenSSL answers on its own while a send is held (a peer that asks for key updates
    // and never reads) is bounded: past it the link fails instead of growing.
    BIO_clear_retry_flags(b);
    if (t->sending && t->later.size() + static_cast<std::size_t>(n) > LATER_MAX) return -1;
    auto& to = t->sending ? t->later : t->out;
    // As the vector's own element type, so the copy is one memmove and not a loop of bytes.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    to.insert(to.end(), bytes, bytes + n);
    return n;
}

int bio_read(BIO* b, char* data, int n) {
    auto* t = static_cast<Tls*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const std::size_t have = t->in_end - t->in_begin;
    if (have == 0) {
        BIO_set_retry_read(b);
        return -1;
    }
    const std::size_t k = std::min(have, static_cast<std::size_t>(n));
    std::memcpy(data, t->in.data() + t->in_begin, k);
    t->in_begin += k;
    return static_cast<int>(k);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO*) { return 1; }

BIO_METHOD* bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kc-link");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
            BIO_meth_set_destroy(m, bio_destroy);
        }
        return m;
    }();
    return method;
}

// What went wrong in an OpenSSL call that returned `r`, as asio names TLS errors.
boost::system::error_code tls_error(SSL* ssl, int r) {
    const int kind = SSL_get_error(ssl, r);
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (err != 0) return {static_cast<int>(err), asio::error::get_ssl_category()};
    if (kind == SSL_ERROR_SYSCALL) return asio::ssl::error::stream_truncated;
    return {kind, asio::error::get_ssl_category()};
}

// The socket has nothing for a read, or no room for a write, right now.
bool would_wait(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

ByteStream::ByteStream(Socket s) : _sock(std::move(s)) { _sock.non_blocking(true); }

ByteStream::~ByteStream() = default;

void ByteStream::start_tls(asio::ssl::context& ctx, const std::string& host) {
    auto t = std::make_unique<Tls>();
    t->ssl = SSL_new(ctx.native_handle());
    BIO* bio = bio_method() ? BIO_new(bio_method()) : nullptr;
    if (t->ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        throw HttpError("TLS non disponibile");
    }
    BIO_set_data(bio, t.get());
    SSL_set_bio(t->ssl, bio, bio);  // one reference, for both directions
    SSL_set_connect_state(t->ssl);
    SSL_set_options(t->ssl, SSL_OP_NO_RENEGOTIATION);
    SSL_set_verify(t->ssl, SSL_VERIFY_PEER, nullptr);
    boost::system::error_code addr_ec;
    asio::ip::make_address(host, addr_ec);
    const bool set = addr_ec
                         ? SSL_set_tlsext_host_name(t->ssl, host.c_str()) == 1 &&
                               SSL_set1_host(t->ssl, host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), host.c_str()) == 1;
    if (!set) throw HttpError("TLS: impossibile impostare il nome del server");
    _tls = std::move(t);
}

// The ciphertext, sent as far as the socket takes it now; with `wait`, all of it.
asio::awaitable<bool> ByteStream::_flush(bool wait, error_code& ec) {
    Tls& t = *_tls;
    while (t.out_begin < t.out.size()) {
        const auto rest = asio::buffer(t.out.data() + t.out_begin, t.out.size() - t.out_begin);
        std::size_t n = _sock.write_some(rest, ec);
        if (would_wait(ec)) {
            ec = {};
            if (!wait) co_return true;
            streak = 0;
            t.sending = true;
            n = co_await asio::async_write(_sock, rest,
                                           asio::redirect_error(asio::use_awaitable, ec));
            t.sending = false;
            t.out.insert(t.out.end(), t.later.begin(), t.later.end());
            t.later.clear();
        }
        if (ec) co_return false;
        t.out_begin += n;
    }
    t.out.clear();
    t.out_begin = 0;
    co_return true;
}

asio::awaitable<bool> ByteStream::send(const unsigned char* data, std::size_t n, error_code& ec) {
    if (_tls) {
        // Into the link's own buffer, whole: OpenSSL never waits on it.
        ERR_clear_error();
        const int r = SSL_write(_tls->ssl, data, static_cast<int>(n));
        if (r != static_cast<int>(n)) {
            ec = tls_error(_tls->ssl, r);
            co_return false;
        }
        co_return co_await _flush(true, ec);
    }
    std::size_t sent = _sock.write_some(asio::buffer(data, n), ec);
    if (would_wait(ec)) {
        ec = {};
        sent = 0;
    }
    if (!ec && sent < n) {
        streak = 0;
        co_await asio::async_write(_sock, asio::buffer(data + sent, n - sent),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !ec;
}

// Receives from the socket into `to`: at once when bytes are waiting, otherwise through the loop.
asio::awaitable<std::size_t> ByteStream::_socket_receive(asio::mutable_buffer to, error_code& ec) {
    std::size_t n = _sock.read_some(to, ec);
    if (would_wait(ec)) {
        ec = {};
        streak = 0;
        n = co_await _sock.async_read_some(to, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return n;
}

// More ciphertext for OpenSSL, once it has taken all it had. Arriving bytes count as the peer
// being alive, even before they make a whole record.
asio::awaitable<bool> ByteStream::_fill(error_code& ec) {
    Tls& t = *_tls;
    // What OpenSSL made meanwhile (an answer of its own) goes out with what we send next, or
    // now if the socket takes it.
    if (!t.sending && t.out_begin < t.out.size() && !co_await _flush(false, ec)) co_return false;
    t.in_begin = t.in_end = 0;
    const std::size_t n = co_await _socket_receive(asio::buffer(t.in), ec);
    if (ec) co_return false;
    t.in_end = n;
    if (on_bytes) on_bytes();
    co_return true;
}

asio::awaitable<std::size_t> ByteStream::receive(asio::mutable_buffer to, error_code& ec) {
    if (!_tls) co_return co_await _socket_receive(to, ec);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_read(_tls->ssl, to.data(),
                               static_cast<int>(std::min<std::size_t>(to.size(), INT_MAX)));
        if (r > 0) co_return static_cast<std::size_t>(r);
        if (SSL_get_error(_tls->ssl, r) != SSL_ERROR_WANT_READ) {
            ec = tls_error(_tls->ssl, r);
            co_return 0;
        }
        if (!co_await _fill(ec)) co_return 0;
    }
}

asio::awaitable<void> ByteStream::handshake(error_code& ec) {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(_tls->ssl);
        const int kind = r == 1 ? SSL_ERROR_NONE : SSL_get_error(_tls->ssl, r);
        if (kind != SSL_ERROR_NONE && kind != SSL_ERROR_WANT_READ) {
            ec = tls_error(_tls->ssl, r);
            co_return;
        }
        if (!co_await _flush(true, ec) || r == 1) co_return;
        if (!co_await _fill(ec)) co_return;
    }
}

void ByteStream::shut() {
    boost::system::error_code ignored;
    // Operations still waiting (a send the peer's full window holds, a read) end first: on
    // Windows closing the socket alone did not wake a send blocked that way (seen under Wine).
    _sock.cancel(ignored);
    _sock.shutdown(Socket::shutdown_both, ignored);
    _sock.close(ignored);
}

asio::awaitable<void> ByteStream::end_sending() {
    boost::system::error_code ignored;
    if (_tls && !_tls->sending) {
        ERR_clear_error();
        SSL_shutdown(_tls->ssl);
        ERR_clear_error();
        // Waited for, so a full socket does not lose it; the close's bound ends the wait.
        co_await _flush(true, ignored);
    }
    _sock.shutdown(Socket::shutdown_send, ignored);
}

}  // namespace kc::net::detail
