// A unit of 24 typical detection patterns, as rule sets glue them: each is
// compiled surrounded and ignoring case.  Shared by the glue tests and the
// glue benchmark.
#ifndef ORVEX_DETECTION_UNIT_H
#define ORVEX_DETECTION_UNIT_H

namespace orvex_test {

inline const char *const kDetectionUnit[24] = {
    "union\\s+(all\\s+)?select", "select.+from", "insert\\s+into", "drop\\s+table",
    "\\sor\\s+\\d+\\s*=\\s*\\d+", "sleep\\s*\\(\\s*\\d+", "benchmark\\s*\\(", "waitfor\\s+delay",
    "information_schema", "load_file\\s*\\(", "into\\s+outfile", "xp_cmdshell",
    "<script[^>]*>", "javascript:", "on(error|load|click|mouseover)\\s*=", "<iframe",
    "document\\.cookie", "alert\\s*\\(", "\\.\\./\\.\\./", "/etc/passwd",
    "\\$\\{jndi:", "cmd\\.exe", "/bin/(ba)?sh", "base64_decode\\s*\\(",
};

}  // namespace orvex_test

#endif  // ORVEX_DETECTION_UNIT_H
