/*
 * jorvane_node_yaml.h: the part of the node configuration file
 * (node.yaml) that the module reads for the direct cloud upload, as a
 * function of a path or of bytes, without nginx.
 */
#ifndef JORVANE_NODE_YAML_H
#define JORVANE_NODE_YAML_H

#include <cstddef>
#include <cstdint>
#include <string>

/* Written by the installer; the CA file trusted when node.yaml names none. */
inline constexpr const char *kJorvaneNodeYamlDefaultPath = "/opt/jorvane/etc/jorvane/node.yaml";
inline constexpr const char *kJorvaneNodeDefaultCaFile = "/usr/share/jorvane-common/ca.pem";
inline constexpr const char *kJorvaneNodeDefaultApiHost = "api.jorvane.example";
inline constexpr uint64_t kJorvaneNodeDefaultPort = 443;
inline constexpr uint64_t kJorvaneNodeDefaultThreads = 1;
/* keepalive is threads x 16 connections: the bound keeps that in range */
inline constexpr uint64_t kJorvaneNodeMaxThreads = 65535;
inline constexpr uint64_t kJorvaneNodeDefaultChunk = 10;
inline constexpr uint64_t kJorvaneNodeDefaultChunkSize = 104857600;

struct jorvane_node_conf {
    std::string hostname;
    std::string uuid;
    std::string secret;
    bool use_ssl = true;
    bool ca_verify = true;
    uint64_t port = kJorvaneNodeDefaultPort;
    std::string host = kJorvaneNodeDefaultApiHost;
    std::string ca_file = kJorvaneNodeDefaultCaFile;
    bool ca_file_named = false; /* node.yaml gave api.ca_file */
    uint64_t threads = kJorvaneNodeDefaultThreads;
    uint64_t api_chunk = kJorvaneNodeDefaultChunk;
    uint64_t api_chunk_size = kJorvaneNodeDefaultChunkSize;
};

enum jorvane_node_yaml_rc {
    JORVANE_NODE_YAML_OK = 0,
    JORVANE_NODE_YAML_OPEN,      /* the file cannot be opened: see sys_errno */
    JORVANE_NODE_YAML_SYNTAX,    /* not a YAML document */
    JORVANE_NODE_YAML_NO_ROOT,   /* an empty document */
    JORVANE_NODE_YAML_MISSING,   /* a mandatory value is missing */
    JORVANE_NODE_YAML_INVALID,   /* a value that cannot go into a request head */
    JORVANE_NODE_YAML_MEMORY,
};

struct jorvane_node_yaml_error {
    int sys_errno = 0;
    std::string message; /* the whole log line, never a value of the file */
};

/* Reads the file at path into out (reset first).  Never throws. */
jorvane_node_yaml_rc jorvane_node_yaml_parse_file(const char *path, jorvane_node_conf *out,
                                                  jorvane_node_yaml_error *err) noexcept;
/* The same over bytes; name stands for the path in the messages. */
jorvane_node_yaml_rc jorvane_node_yaml_parse_bytes(const char *name, const void *data, size_t len,
                                                   jorvane_node_conf *out, jorvane_node_yaml_error *err) noexcept;

#endif /* JORVANE_NODE_YAML_H */
