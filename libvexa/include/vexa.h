/*
 * vexa.h: the interface of libvexa, the injection-syntax detection library.
 *
 * A detector does not match signatures: it lexes and parses its input under
 * one or more context types, each a guess about where the input would stand
 * once pasted into a query, a command line or a path.  A context type finds
 * an attack when the input parses as such syntax from that position and the
 * parse gives evidence.  The detectors, in the order they are registered:
 *
 *   name    index  context type  start token  flags              numeric
 *   sqli    0      data          258          -                  0
 *           1      str           259          -                  0
 *           2      rce           260          ATTACK_ON_PARSE    0
 *           3      data_num      258          -                  1
 *           4      str_num       259          -                  1
 *           5      rce_num       260          ATTACK_ON_PARSE    1
 *   pt      0      inj           258          -                  0
 *   bash    0      rce           258          -                  0
 *           1      word          259          -                  0
 *
 * Calling order:
 *   1. detect_init() once per process.
 *   2. Per input: detect_create(name); detect_ctx_disable() for each context
 *      type to skip; detect_start().
 *   3. detect_add_data() for each chunk in order, the last one with final 1
 *      (a last call with length 0 and final 1 is allowed).  The answers do
 *      not depend on where the chunk boundaries fall.  After each call
 *      detect_has_attack() may be asked for every index.
 *   4. detect_stop() (optional) and detect_destroy().
 *   5. detect_deinit() at unload.  Contexts must not outlive the registry;
 *      the detect_ctx_type records are static and stay valid for good.
 *
 * Results: 0 or a positive errno value: EINVAL (22) for a wrong state, an
 * absent name or an index out of range, ENOMEM (12) when memory runs out.
 * No function lets a C++ exception out.  Nothing here takes a lock: the
 * registry is set up and torn down on one thread, and a context belongs to
 * the one thread that feeds it.
 */
#ifndef VEXA_H
#define VEXA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* detect_ctx_type.flags: a parse that ends without being rejected is an
 * attack even when it recorded no results. */
#define DETECT_CTX_TYPE_ATTACK_ON_PARSE 0x1u

/* detect_ctx.flags */
#define DETECT_CTX_STARTED 0x1u

/* One context type of a detector: static, outlives every context. */
typedef struct detect_ctx_type {
    const char *name;       /* as the rules spell it; not NUL-terminated */
    uint64_t name_len;
    uint64_t flags;         /* DETECT_CTX_TYPE_* */
    uint32_t start_tok;     /* first token given to the detector's parser */
    uint8_t numeric;        /* 1: a leading number is read differently */
} detect_ctx_type;

typedef struct detect_parser detect_parser;         /* a detector */
typedef struct detect_type_state detect_type_state; /* one running type */
typedef struct detect_ctx detect_ctx;

/*
 * Called when a context type's parse has ended: with the context, the index
 * of that type, the number of types still running (after this one was
 * counted) and the user data.  A nonzero result is handed back by
 * detect_add_data at once where the detector says so.
 */
typedef int (*detect_finish_cb)(detect_ctx *ctx, uint32_t index,
                                uint32_t running, void *user);

/* One detection context: made by detect_create, owned by the caller until
 * detect_destroy.  Only finish_cb and finish_data may be written by the
 * caller, and only while the context is not started. */
struct detect_ctx {
    const detect_parser *parser;
    detect_finish_cb finish_cb;
    void *finish_data;
    detect_type_state **types;  /* one per context type, in index order */
    uint32_t count;             /* number of context types */
    uint32_t finished;          /* types not running (disabled or ended) */
    uint8_t flags;              /* DETECT_CTX_* */
};

/* Registers the detectors.  0 when already done or on success; otherwise
 * the failing detector's code, with nothing registered. */
int detect_init(void);

/* Empties the registry when initialised; else does nothing.  Always 0. */
int detect_deinit(void);

/* A new context of the detector `name` (NUL-terminated), not started, no
 * type disabled; NULL when no detector has that name (errno untouched) or
 * memory runs out. */
detect_ctx *detect_create(const char *name);

/* Stops a started context (result ignored) and frees it.  NULL is a no-op. */
void detect_destroy(detect_ctx *ctx);

/* Prepares every context type that is not disabled.  EINVAL when already
 * started; otherwise the detector's answer, and the context is started on 0.
 * Types disabled before the start are never parsed. */
int detect_start(detect_ctx *ctx);

/* Ends every running type (the finish callback sees each one) and frees the
 * per-input state and results.  EINVAL when not started.  A stopped context
 * may be started again and runs afresh. */
int detect_stop(detect_ctx *ctx);

/* Number of context types (0 for NULL). */
uint32_t detect_ctx_count(const detect_ctx *ctx);

/* The context type at `index`; NULL with errno EINVAL when out of range. */
const detect_ctx_type *detect_ctx_get(const detect_ctx *ctx, uint32_t index);

/* Disables the type at `index` for the life of the context: it answers no
 * attack.  EINVAL when out of range. */
int detect_ctx_disable(detect_ctx *ctx, uint32_t index);

/*
 * Feeds the next chunk.  `data` must stay valid until the call returns.
 * final is 1 for the last chunk.  EINVAL when not started (or data is NULL
 * with a length); 0 with no effect for length 0 without final; otherwise the
 * detector's answer: 0, ENOMEM when an input buffer cannot grow, or a finish
 * callback's nonzero result.  After an error the context stays started and
 * can be stopped and destroyed.
 */
int detect_add_data(detect_ctx *ctx, const void *data, uint64_t len, int final);

/*
 * 1 when `data`, fed whole to a started context of ctx's detector (one
 * final chunk), provably leaves detect_has_attack at 0 for every context
 * type, whichever are disabled: a single scan of the bytes, no lexing or
 * parsing, so that a caller may skip feeding such an input.  0 when it may
 * report, when the detector has no such scan, or for NULL.  The context
 * need not be started and is not changed.
 */
int detect_input_is_quiet(const detect_ctx *ctx, const void *data, uint64_t len);

/* 1 when the context type at `index` has finished with an attack, else 0
 * (also while it is running, and for an index out of range). */
int detect_has_attack(const detect_ctx *ctx, uint32_t index);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_H */
