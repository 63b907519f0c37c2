// Attack types and vulnerability units.
//
// A quiven_vuln is a sorted, growable set of attack units with a 64-bit
// mask of attack types.  Invariants:
//   1. units are sorted ascending by type; within one type the unit with
//      global 0 comes before the one with global 1;
//   2. no two units share (type, global), so a type has at most two units
//      and they sit next to each other;
//   3. a unit whose count fell to 0 stays in the array and contributes to
//      no mask function.
#ifndef QUIVEN_ATTACKS_H
#define QUIVEN_ATTACKS_H

#include <cstdint>

#include "core/quiven_memory.h"
#include "quiven.h"

enum quiven_attack_type : uint32_t {
    QUIVEN_ATTACK_WARN = 0,
    QUIVEN_ATTACK_XSS = 1,
    QUIVEN_ATTACK_SQLI = 2,
    QUIVEN_ATTACK_RCE = 3,
    QUIVEN_ATTACK_XXE = 4,
    QUIVEN_ATTACK_PTRAV = 5,
    QUIVEN_ATTACK_CRLF = 6,
    QUIVEN_ATTACK_REDIR = 7,
    QUIVEN_ATTACK_NOSQLI = 8,
    QUIVEN_ATTACK_INFOLEAK = 9,
    QUIVEN_ATTACK_OVERLIMIT_RES = 29,
    QUIVEN_ATTACK_DATA_BOMB = 30,
    QUIVEN_ATTACK_VPATCH = 31,
};

struct quiven_vuln_unit {
    uint8_t type : 6;
    uint8_t global : 1;
    uint8_t spare : 1;
    uint32_t count;
};

struct quiven_vuln {
    uint64_t mask;
    quiven_vuln_unit *units;
    uint32_t capacity;
    uint32_t count;
};

// Threshold of quiven_vuln_mask_above: a unit passes when its count is
// greater than what the function returns for it.
using quiven_vuln_threshold_fn = uint32_t (*)(const quiven_vuln_unit *unit, void *ctx);

void quiven_vuln_init(quiven_mem_handle *mem, quiven_vuln *v);
void quiven_vuln_free(quiven_mem_handle *mem, quiven_vuln *v);
bool quiven_vuln_find(const quiven_vuln *v, uint32_t type, uint32_t *pos, bool global);
int quiven_vuln_add_attack(const quiven_env *env, quiven_vuln *v, uint32_t type,
                           uint32_t amount, bool global);
int quiven_vuln_remove_attack(quiven_vuln *v, uint32_t type, uint32_t amount, bool global);
uint64_t quiven_vuln_mask_get(const quiven_vuln *v);
uint64_t quiven_vuln_mask_by_scope(const quiven_vuln *v, bool global);
uint64_t quiven_vuln_mask_above(const quiven_vuln *v, quiven_vuln_threshold_fn fn, void *ctx);
bool quiven_vuln_has_type(const quiven_vuln *v, uint32_t type);

#endif  // QUIVEN_ATTACKS_H
