// libFuzzer target over the module's node.yaml reader: any bytes as the
// file.  It must not crash or leak, and an accepted file must carry
// values that are safe in a request head and an upstream's server line.
#include <cstdint>
#include <cstdlib>

#include "jorvane_node_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    jorvane_node_conf c;
    jorvane_node_yaml_error err;
    if (jorvane_node_yaml_parse_bytes("fuzz.yaml", data, size, &c, &err) != JORVANE_NODE_YAML_OK) return 0;
    if (c.uuid.empty() || c.secret.empty() || c.host.empty() || c.port == 0 || c.port > 65535) abort();
    if (c.threads == 0 || c.threads > kJorvaneNodeMaxThreads || c.api_chunk == 0) abort();
    for (char ch : c.uuid + c.secret + c.host)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == '\x7f') abort();
    for (char ch : c.host)
        if (ch == ';' || ch == '{' || ch == '}' || ch == '#' || ch == '"' || ch == '\'') abort();
    return 0;
}
