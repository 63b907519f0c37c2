/*
 * Walks a TLS ClientHello one byte at a time and builds its JA4 fingerprint once the last needed
 * byte has arrived. feed() hands bytes to byte(), whose step_ follows the handshake fields; bytes
 * of extension bodies go on to ext_byte(), whose sub_ follows the few types that matter. Progress
 * lives in the members, so input may be split anywhere. A broken handshake structure ends the
 * parse through fail(), while a broken extension body is logged and skipped. complete() turns the
 * gathered lists into the hashed and raw strings.
 */
#include "jorvane_ja4.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "jorvane_compat_core.h"

namespace {

constexpr uint8_t kClientHello = 1;
// Two version bytes plus kRandomLen: a hello this long can't run out of bytes before the session
// id length.
constexpr std::size_t kMinClientHello = 34;
constexpr std::size_t kRandomLen = 32;
constexpr std::size_t kHashChars = 12;
constexpr std::size_t kMaxCount = 99;
// 't', two version characters, the SNI flag, two 2-digit counts and two ALPN characters:
// 1+2+1+2+2+2 = 10.
constexpr std::size_t kPrefixLen = 10;
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtAlpn = 16;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint8_t kHostName = 0;

// Compares the low nibble of both bytes with A, so 0x0A0A, 0x1A1A and 0xFAFA match. Such values
// are kept out of the lists, the counts and the version choice.
bool grease(uint32_t v) { return (v & 0x0F0F) == 0x0A0A; }

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // vsnprintf cuts longer text at 255 characters, so unbounded text such as the cipher list is
    // joined outside this helper.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Values as four lower-case hex digits, comma-separated; sorted and each
// repeated value written once when sorted is set.
std::string hex_list(std::vector<uint16_t> values, bool sorted)
{
    // values is the function's own copy; the parser's list keeps its order. With sorted set,
    // {1302, 1301, 1301} gives "1301,1302"; without it, "1302,1301,1301".
    if (sorted) std::sort(values.begin(), values.end());
    std::string out;
    for (std::size_t i = 0; i < values.size(); i++) {
        if (sorted && i > 0 && values[i] == values[i - 1]) continue;
        if (!out.empty()) out += ',';
        out += format("%04x", values[i]);
    }
    return out;
}

std::string truncated_hash(const std::string &text)
{
    // An absent list is written as twelve '0' characters and is not hashed.
    if (text.empty()) return std::string(kHashChars, '0');
    char hex[JORVANE_SHA256_HEX_LEN + 1];
    jorvane_sha256_hex(text.data(), text.size(), hex);
    return std::string(hex, kHashChars);
}

}  // namespace

// Each result has two characters, which the fixed-width prefix relies on; an unlisted version
// becomes "00".
const char *jorvane_ja4_version_text(uint16_t version)
{
    switch (version) {
    case 0x0300: return "s3";
    case 0x0301: return "10";
    case 0x0302: return "11";
    case 0x0303: return "12";
    case 0x0304: return "13";
    default: return "00";
    }
}

void jorvane_ja4_parser::log(const std::string &line) const
{
    if (log_ != nullptr) log_(log_arg_, line);
}

// Ends the parse for good: feed() takes no byte once status_ has left parsing. ja4_ and raw_ stay
// empty, since only complete() fills them.
void jorvane_ja4_parser::fail(const std::string &line)
{
    log(line);
    status_ = status::failed;
    ciphers_.clear();
    extensions_.clear();
    sigalgs_.clear();
}

// consumed_ already counts the byte being handled, so a wrong message type, noticed at the fourth
// header byte, is reported as "before byte 4(0x4)".
void jorvane_ja4_parser::fail_before(const char *condition)
{
    fail(format("jorvane: tls_parser: error before byte %zu(0x%zx): %s", consumed_, consumed_, condition));
}

jorvane_ja4_parser::status jorvane_ja4_parser::feed(const unsigned char *data, std::size_t len)
{
    // Testing status_ here makes later calls after the end return the final state without touching
    // a byte.
    for (std::size_t i = 0; i < len && status_ == status::parsing; i++) {
        if (!byte(data[i])) break;
    }
    return status_;
}

// Gathers one byte of a big-endian field of need bytes; true when complete.
static bool gather(uint32_t &field, std::size_t &got, unsigned char c, std::size_t need)
{
    // The first byte replaces the previous value and later ones shift in: 0x13, 0x01 gives 0x13,
    // then 0x1301. The finished value stays readable until the next field begins.
    field = (got == 0 ? 0 : field << 8) | c;
    if (++got < need) return false;
    got = 0;
    return true;
}

bool jorvane_ja4_parser::field_done(unsigned char c, std::size_t need) { return gather(field_, got_, c, need); }

// One byte of the ClientHello; false once the parse has ended.
bool jorvane_ja4_parser::byte(unsigned char c)
{
    // Bytes after the four header bytes are charged to the handshake length, and extension bytes
    // to the list length as well. An inner length that runs past its container is thus caught on
    // the first byte beyond it.
    if (step_ != HS_HEADER) {
        if (hs_left_ == 0) {
            fail(format("jorvane: tls_parser: handshake header of len=%zu exhausted", hs_len_));
            return false;
        }
        hs_left_--;
    }
    if (step_ == EXT_HEADER || step_ == EXT_BODY) {
        if (ext_list_left_ == 0) {
            fail(format("jorvane: tls_parser: extension list of len=%zu exhausted", ext_list_len_));
            return false;
        }
        ext_list_left_--;
    }
    consumed_++;
    switch (step_) {
    case HS_HEADER:
        if (got_ == 0) hs_type_ = c;
        if (!field_done(c, 4)) return true;
        if (hs_type_ != kClientHello) {
            fail_before("p->hs_hdr[0] == 0x01");
            return false;
        }
        // The four bytes hold the type and a 24-bit length, so the mask drops the type: 01 00 00
        // C8 gives a length of 200.
        hs_len_ = hs_left_ = field_ & 0xFFFFFF;
        if (hs_left_ < kMinClientHello) {
            fail_before("p->hs_bytes_left >= 34");
            return false;
        }
        if (hs_left_ > JORVANE_CLIENT_HELLO_MAX_LENGTH) {
            fail_before("p->hs_bytes_left <= CLIENT_HELLO_MAX_LENGTH");
            return false;
        }
        step_ = LEGACY_VERSION;
        return true;
    case LEGACY_VERSION:
        if (!field_done(c, 2)) return true;
        // version_ starts from the legacy field and is only raised later, so a hello without a
        // supported-versions list is reported with this value.
        legacy_version_ = version_ = static_cast<uint16_t>(field_);
        step_ = RANDOM;
        skip_left_ = kRandomLen;
        return true;
    case RANDOM:
    case SESSION_ID:
    case COMPRESSION:
        // The decrement comes before the test, so skip_left_ must not be zero on entry. That is
        // why the length steps bypass an empty session id or compression list.
        if (--skip_left_ != 0) return true;
        step_ = step_ == RANDOM ? SESSION_ID_LEN : step_ == SESSION_ID ? CIPHERS_LEN : EXT_LIST_LEN;
        return step_ != EXT_LIST_LEN || after_field();
    case SESSION_ID_LEN:
        skip_left_ = c;
        step_ = skip_left_ == 0 ? CIPHERS_LEN : SESSION_ID;
        return true;
    case CIPHERS_LEN:
        if (!field_done(c, 2)) return true;
        // Suites take two bytes each. An even length also ensures that got_ is back at zero when
        // the list ends and the next field starts aligned.
        if ((field_ & 1U) != 0) {
            fail_before("(p->cipher_bytes_len & 1U) == 0");
            return false;
        }
        skip_left_ = field_;
        ciphers_.reserve(skip_left_ / 2);
        step_ = skip_left_ == 0 ? COMPRESSION_LEN : CIPHERS;
        return true;
    case CIPHERS:
        skip_left_--;
        if (field_done(c, 2) && !grease(field_)) ciphers_.push_back(static_cast<uint16_t>(field_));
        if (skip_left_ == 0) step_ = COMPRESSION_LEN;
        return true;
    case COMPRESSION_LEN:
        skip_left_ = c;
        if (skip_left_ != 0) {
            step_ = COMPRESSION;
            return true;
        }
        step_ = EXT_LIST_LEN;
        return after_field();
    case EXT_LIST_LEN:
        if (!field_done(c, 2)) return true;
        ext_list_len_ = ext_list_left_ = field_;
        if (ext_list_left_ == 0) {
            complete();
            return false;
        }
        step_ = EXT_HEADER;
        return true;
    case EXT_HEADER:
        if (!field_done(c, 4)) return true;
        // Type and length are gathered as one 32-bit value: 00 0D 00 08 is type 13 with 8 body
        // bytes.
        ext_type_ = field_ >> 16;
        ext_len_ = field_ & 0xFFFF;
        ext_got_ = 0;
        sub_ = SUB_SKIP;
        if (!grease(ext_type_)) {
            // Server name and ALPN are counted but kept out of the list. With those two, type 43
            // and one GREASE entry, the count is 3 and the list holds only 002b.
            ext_count_++;
            if (ext_type_ != kExtServerName && ext_type_ != kExtAlpn)
                extensions_.push_back(static_cast<uint16_t>(ext_type_));
            switch (ext_type_) {
            case kExtServerName: sub_ = SNI_LIST_LEN; break;
            case kExtSignatureAlgorithms: sub_ = SIGALG_LEN; break;
            case kExtAlpn: sub_ = ALPN_LIST_LEN; break;
            case kExtSupportedVersions: sub_ = VERSIONS_LEN; break;
            default: break;
            }
        }
        // Drops a half-gathered value left by an extension whose body ended too soon.
        sub_got_ = 0;
        if (ext_len_ == 0) return end_extension();
        step_ = EXT_BODY;
        return true;
    case EXT_BODY:
        ext_byte(c);
        // The declared length alone ends the body, whatever sub_ made of it, so a malformed body
        // can't shift the next header.
        return ++ext_got_ < ext_len_ || end_extension();
    default:
        fail_before("false");
        return false;
    }
}

// After the compression methods: extensions follow unless the handshake ends.
bool jorvane_ja4_parser::after_field()
{
    // A hello may stop right after the compression methods; it is then complete, with no
    // extensions.
    if (hs_left_ != 0) return true;
    complete();
    return false;
}

bool jorvane_ja4_parser::end_extension()
{
    // A reader that still waits for bytes means the body was shorter than its inner lengths claim.
    // The parse goes on, and values read so far are kept.
    if (sub_ != SUB_SKIP) {
        log(format("jorvane: tls_parser: extension %u of len=%u exhausted", ext_type_, ext_len_));
        log(format("jorvane: tls_parser: error parsing extension %u around byte %zu, skipping it", ext_type_,
                   consumed_));
        sub_ = SUB_SKIP;
    }
    if (ext_list_left_ == 0) {
        complete();
        return false;
    }
    step_ = EXT_HEADER;
    return true;
}

// Gives up on this extension only: with SUB_SKIP set, its remaining bytes are passed over and
// end_extension() logs nothing more.
void jorvane_ja4_parser::ext_fail(const char *condition)
{
    log(std::string("jorvane: tls_parser: condition failed: ") + condition);
    log(format("jorvane: tls_parser: error parsing extension %u around byte %zu, skipping it", ext_type_,
               consumed_));
    sub_ = SUB_SKIP;
}

// Uses its own counter and value, so a field cut off inside a body leaves the got_ of the outer
// fields untouched.
bool jorvane_ja4_parser::ext_field(unsigned char c, std::size_t need)
{
    return gather(sub_field_, sub_got_, c, need);
}

// One byte of an extension body, read by the extension's type.
void jorvane_ja4_parser::ext_byte(unsigned char c)
{
    switch (sub_) {
    case SUB_SKIP:
        return;
    case SNI_LIST_LEN:
        if (!ext_field(c, 2)) return;
        // One entry needs at least a type byte and a two-byte name length.
        if (sub_field_ < 3) return ext_fail("p->sni_list_len >= 3");
        sub_left_ = sub_field_;
        sub_ = SNI_TYPE;
        return;
    case SNI_TYPE:
        sni_type_ = c;
        sub_left_--;
        sub_ = SNI_NAME_LEN;
        return;
    case SNI_NAME_LEN:
        sub_left_--;
        if (!ext_field(c, 2)) return;
        // Only the presence of a non-empty host name matters: it turns the flag from 'i' to 'd',
        // and the name itself is not read.
        if (sni_type_ == kHostName && sub_field_ != 0) {
            sni_ = 'd';
            sub_ = SUB_SKIP;
            return;
        }
        sni_name_left_ = sub_field_;
        sub_ = sni_name_left_ != 0 ? SNI_NAME : sub_left_ != 0 ? SNI_TYPE : SUB_SKIP;
        return;
    case SNI_NAME:
        sub_left_--;
        if (--sni_name_left_ == 0) sub_ = sub_left_ != 0 ? SNI_TYPE : SUB_SKIP;
        return;
    case SIGALG_LEN:
        if (!ext_field(c, 2)) return;
        if ((sub_field_ & 1) != 0) return ext_fail("(p->sigalg_len & 1) == 0");
        // Set for an empty list too, so complete() still appends the "_" separator.
        have_sigalgs_ = true;
        sigalgs_.reserve(sub_field_ / 2);
        sub_left_ = sub_field_;
        sub_ = sub_left_ != 0 ? SIGALG : SUB_SKIP;
        return;
    case SIGALG:
        sub_left_--;
        if (ext_field(c, 2) && !grease(sub_field_)) sigalgs_.push_back(static_cast<uint16_t>(sub_field_));
        if (sub_left_ == 0) sub_ = SUB_SKIP;
        return;
    case ALPN_LIST_LEN:
        // The list length is gathered only to step over it, since just the first protocol is used.
        if (ext_field(c, 2)) sub_ = ALPN_PROTO_LEN;
        return;
    case ALPN_PROTO_LEN:
        alpn_len_ = c;
        sub_ = alpn_len_ != 0 ? ALPN_FIRST : SUB_SKIP;
        return;
    case ALPN_FIRST:
        // Last starts equal to first, so a one-byte name gives the same character twice. "h2" goes
        // straight to ALPN_LAST; "http/1.1" passes six middle bytes and gives 'h' and '1'.
        alpn_first_ = alpn_last_ = static_cast<char>(c);
        if (alpn_len_ == 1) {
            sub_ = SUB_SKIP;
        } else {
            sub_left_ = alpn_len_ - 2;
            sub_ = sub_left_ != 0 ? ALPN_MIDDLE : ALPN_LAST;
        }
        return;
    case ALPN_MIDDLE:
        if (--sub_left_ == 0) sub_ = ALPN_LAST;
        return;
    case ALPN_LAST:
        alpn_last_ = static_cast<char>(c);
        sub_ = SUB_SKIP;
        return;
    case VERSIONS_LEN:
        if ((c % 2) != 0) return ext_fail("(p->ver_len % 2) == 0");
        sub_left_ = c;
        sub_ = sub_left_ != 0 ? VERSIONS : SUB_SKIP;
        return;
    case VERSIONS:
        sub_left_--;
        // Keeps the highest offered version: legacy 0x0303 with 0x0304 in the list ends as 0x0304.
        // Without the GREASE test, 0x7A7A would win.
        if (ext_field(c, 2) && !grease(sub_field_) && sub_field_ > version_) version_ = static_cast<uint16_t>(sub_field_);
        if (sub_left_ == 0) sub_ = SUB_SKIP;
        return;
    }
}

void jorvane_ja4_parser::complete()
{
    const std::string cipher_text = hex_list(ciphers_, true);
    std::string ext_text = hex_list(extensions_, true);
    // Signature algorithms keep the order in which they were sent, unlike the two sorted lists.
    if (have_sigalgs_) ext_text += "_" + hex_list(sigalgs_, false);

    // the ALPN characters go in as sent, whatever they are
    ja4_ = format("t%.2s%c%02zu%02zu", jorvane_ja4_version_text(version_), sni_, std::min(ciphers_.size(), kMaxCount),
                  std::min(ext_count_, kMaxCount));
    // Appended one by one because a zero byte passed through format() would end its C string
    // early.
    ja4_ += alpn_len_ != 0 ? alpn_first_ : '0';
    ja4_ += alpn_len_ != 0 ? alpn_last_ : '0';
    ja4_ += "_" + truncated_hash(cipher_text) + "_" + truncated_hash(ext_text);
    // The raw form shares the ten-character prefix and carries the full lists where ja4_ has
    // hashes.
    raw_ = ja4_.substr(0, kPrefixLen) + "_" + cipher_text + "_" + ext_text;
    ciphers_ = {};
    extensions_ = {};
    sigalgs_ = {};
    step_ = DONE;
    status_ = status::complete;
}
