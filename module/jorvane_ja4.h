// JA4 TLS client fingerprint: an incremental ClientHello parser and the
// fingerprint builder.  nginx-free, fed with the bytes of the client's
// handshake messages in whatever pieces the TLS library hands them over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest ClientHello body accepted (the handshake header's length).
constexpr std::size_t JORVANE_CLIENT_HELLO_MAX_LENGTH = 131396;
constexpr std::size_t JORVANE_JA4_LEN = 36;

class jorvane_ja4_parser {
public:
    enum class status { parsing, complete, failed };

    // Receives each error line of the parse (without level or prefix of the log).
    using log_fn = void (*)(void *arg, const std::string &line);

    jorvane_ja4_parser(log_fn log, void *arg) : log_(log), log_arg_(arg) {}

    // Feeds the next bytes of the client's handshake.  Bytes after the
    // ClientHello, or after a failure, are ignored.
    status feed(const unsigned char *data, std::size_t len);
    status state() const { return status_; }

    // Valid once state() is complete: the JA4 string and its raw form.
    const std::string &ja4() const { return ja4_; }
    const std::string &raw() const { return raw_; }

private:
    enum step : int {
        HS_HEADER, LEGACY_VERSION, RANDOM, SESSION_ID_LEN, SESSION_ID, CIPHERS_LEN, CIPHERS,
        COMPRESSION_LEN, COMPRESSION, EXT_LIST_LEN, EXT_HEADER, EXT_BODY, DONE
    };
    // Reading of one extension body.
    enum sub_step : int {
        SUB_SKIP, SNI_LIST_LEN, SNI_TYPE, SNI_NAME_LEN, SNI_NAME, SIGALG_LEN, SIGALG,
        ALPN_LIST_LEN, ALPN_PROTO_LEN, ALPN_FIRST, ALPN_MIDDLE, ALPN_LAST, VERSIONS_LEN, VERSIONS
    };

    bool byte(unsigned char c);
    bool field_done(unsigned char c, std::size_t need);  // gathers a big-endian field of need bytes
    bool after_field();  // after the compression methods
    void ext_byte(unsigned char c);
    bool ext_field(unsigned char c, std::size_t need);
    void ext_fail(const char *condition);
    bool end_extension();
    void fail_before(const char *condition);
    void fail(const std::string &line);
    void log(const std::string &line) const;
    void complete();

    log_fn log_;
    void *log_arg_;
    status status_ = status::parsing;
    step step_ = HS_HEADER;
    std::size_t consumed_ = 0;
    uint32_t field_ = 0;           // big-endian value gathered
    std::size_t got_ = 0;          // bytes of the current field gathered
    std::size_t skip_left_ = 0;    // bytes of the current skipped or listed run left
    std::size_t hs_len_ = 0;
    std::size_t hs_left_ = 0;
    std::size_t ext_list_len_ = 0;
    std::size_t ext_list_left_ = 0;
    uint32_t ext_type_ = 0;
    uint32_t ext_len_ = 0;
    std::size_t ext_got_ = 0;
    uint8_t hs_type_ = 0;
    uint8_t sni_type_ = 0;
    std::size_t sni_name_left_ = 0;
    sub_step sub_ = SUB_SKIP;
    std::size_t sub_got_ = 0;
    uint32_t sub_field_ = 0;
    std::size_t sub_left_ = 0;     // bytes of the current list inside an extension left
    uint16_t legacy_version_ = 0;
    uint16_t version_ = 0;
    char sni_ = 'i';
    std::size_t alpn_len_ = 0;
    char alpn_first_ = '0';
    char alpn_last_ = '0';
    std::vector<uint16_t> ciphers_;
    std::vector<uint16_t> extensions_;
    std::vector<uint16_t> sigalgs_;
    bool have_sigalgs_ = false;
    std::size_t ext_count_ = 0;
    std::string ja4_;
    std::string raw_;
};

// The JA4 version text of a TLS version number.
const char *jorvane_ja4_version_text(uint16_t version);
