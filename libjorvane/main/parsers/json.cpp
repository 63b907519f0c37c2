// The JSON parser (see json.h).

#include "main/parsers/json.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "main/parsers/parser_children.h"
#include "main/parsers/parser_module.h"

namespace {

constexpr const char kFac[] = "parser.json";
constexpr uint32_t kObjectCapacity = 8;
constexpr uint32_t kArrayCapacity = 8;
constexpr uint32_t kDeferredCapacity = 1;

// Answer of the GraphQL check: the entry went on the deferred list.
constexpr int kDeferred = QUIVEN_RC_WAIT;

// yajl callbacks: go on, or stop the reader.
constexpr int kGoOn = 1;
constexpr int kStop = 0;

// What a value is, for the GraphQL check.
enum class value_kind { string, scalar, object };

constexpr std::string_view kQuery = "query";
constexpr std::string_view kExtensions = "extensions";
constexpr std::string_view kVariables = "variables";
constexpr std::string_view kPayload = "payload";

quiven_json_state *state_of(void *ctx)
{
    return static_cast<quiven_json_state *>(ctx);
}

bool last_key_is(const quiven_json_state *st, std::string_view name)
{
    return st->last_key.len == name.size() &&
           (name.empty() || std::memcmp(st->last_key.data, name.data(), name.size()) == 0);
}

// Whether text lies wholly inside the piece being read (then it is the
// entry's own bytes and is referred to).
bool in_piece(const quiven_json_state *st, const void *text, size_t len)
{
    auto p = reinterpret_cast<uintptr_t>(text);
    auto b = reinterpret_cast<uintptr_t>(st->piece);
    return st->piece != nullptr && p >= b && len <= st->piece_len && p - b <= st->piece_len - len;
}

// A callback's stop with a reason.
int stop_with(quiven_json_state *st, int result)
{
    st->result = result;
    return kStop;
}

// True when the flow refused one of yajl's blocks (the parse fails).
bool out_of_memory(quiven_json_state *st)
{
    if (!st->mem.out_of_memory)
        return false;
    st->result = QUIVEN_RC_FAIL;
    return true;
}

// The requests' shapes: the container is a request object.
bool in_request_object(const quiven_json_state *st)
{
    return quiven_subentry_type(st->container) == QUIVEN_PT_JSON_OBJ &&
           (st->depth == 1 ||
            (st->depth == 2 && (st->flags & (QUIVEN_JSON_BATCH | QUIVEN_JSON_PAYLOAD))));
}

// A new value entry at the next index of the container (the root slot, or
// an array's next element); null on failure.
quiven_entry *index_value(quiven_json_state *st)
{
    quiven_store *children = st->container->children;
    quiven_store_key key;
    quiven_store_key_set_int(&key, children->count(children));
    JLOG(st->flow->env.log, JLOG_TRACE, kFac, "json parser create array key[%u]", key.num);
    quiven_entry_store *store = nullptr;
    if (quiven_subentry_entry_store_get(st->container, &key, st->flow, &store, 0) != QUIVEN_RC_OK)
        return nullptr;
    return quiven_entry_store_value_add(st->flow, store);
}

// The GraphQL check of a value (entry: its entry; none for an object):
// OK, kDeferred (the entry waits for the end of the document) or the
// answer of a limit's recording.
int gql_check(quiven_json_state *st, value_kind kind, quiven_entry *entry)
{
    if (kind == value_kind::string && (st->flags & QUIVEN_JSON_VARIABLES) && st->limits != nullptr &&
        entry->data.total > st->limits->value_size)
        return quiven_gql_attack_add(st->flow, entry, QUIVEN_ATTACK_GQL_VALUE_SIZE);
    if (!in_request_object(st))
        return QUIVEN_RC_OK;
    if (kind == value_kind::scalar || !last_key_is(st, kind == value_kind::string ? kQuery : kExtensions))
        return QUIVEN_RC_OK;
    if (!(st->flags & QUIVEN_JSON_GQL_COUNTED)) {
        st->flags |= QUIVEN_JSON_GQL_COUNTED;
        if (st->limits != nullptr && ++st->documents > st->limits->docs_per_batch) {
            // The request's own entry: the parsed entry for a lone request,
            // the top-level array's entry in a batch.
            quiven_subentry *parent = quiven_subentry_parent_get(st->container);
            return quiven_gql_attack_add(st->flow, parent->entry, QUIVEN_ATTACK_GQL_DOCS_PER_BATCH);
        }
    }
    if (entry == nullptr)
        return QUIVEN_RC_OK;
    if (quiven_vector_push(&st->flow->env, &st->deferred, entry) != 0)
        return QUIVEN_RC_FAIL;
    return kDeferred;
}

// Keeps a limit's code for the end of the document, whatever chunking
// brought it (the first one wins).
void keep(quiven_json_state *st, int code)
{
    if (st->kept == QUIVEN_RC_OK)
        st->kept = code;
}

// ---- callbacks ----------------------------------------------------------------

int process_value(quiven_json_state *st, const char *text, size_t len, value_kind kind,
                  bool constant)
{
    if (out_of_memory(st))
        return kStop;
    if (st->depth == 0)  // a bare scalar is not a JSON document here
        return stop_with(st, QUIVEN_RC_ABSENT);
    quiven_entry *e = st->value != nullptr ? st->value : index_value(st);
    st->value = nullptr;
    if (e == nullptr)
        return stop_with(st, QUIVEN_RC_FAIL);
    if (len == 0)
        return kGoOn;
    uint32_t flags = QUIVEN_ENTRY_BUF_LAST;
    if (!constant && !in_piece(st, text, len))
        flags |= QUIVEN_ENTRY_BUF_COPY;
    if (quiven_entry_buf_add(st->flow, e, text, len, flags) != QUIVEN_RC_OK)
        return stop_with(st, QUIVEN_RC_FAIL);
    int r = gql_check(st, kind, e);
    if (r == kDeferred)
        return kGoOn;
    if (r == QUIVEN_RC_FAIL)
        return stop_with(st, r);
    if (r != QUIVEN_RC_OK)
        keep(st, r);
    r = quiven_flow_mark_pending_entry(st->flow, e);
    if (r == QUIVEN_RC_FAIL)
        return stop_with(st, r);
    if (r != QUIVEN_RC_OK)
        keep(st, r);
    return kGoOn;
}

int process_null(void *ctx)
{
    quiven_json_state *st = state_of(ctx);
    JLOG(st->flow->env.log, JLOG_TRACE, kFac, "json parser process null");
    return process_value(st, "null", 4, value_kind::scalar, true);
}

int process_bool(void *ctx, int value)
{
    quiven_json_state *st = state_of(ctx);
    JLOG(st->flow->env.log, JLOG_TRACE, kFac, "json parser process bool[%d]", value);
    return value ? process_value(st, "true", 4, value_kind::scalar, true)
                 : process_value(st, "false", 5, value_kind::scalar, true);
}

int process_number(void *ctx, const char *text, size_t len)
{
    quiven_json_state *st = state_of(ctx);
    JLOG(st->flow->env.log, JLOG_TRACE, kFac, "json parser process number[%.*s]",
         static_cast<int>(len), text);
    return process_value(st, text, len, value_kind::scalar, false);
}

int process_string(void *ctx, const unsigned char *text, size_t len)
{
    quiven_json_state *st = state_of(ctx);
    const char *s = reinterpret_cast<const char *>(text);
    JLOG(st->flow->env.log, JLOG_TRACE, kFac, "json parser process string[%.*s]",
         static_cast<int>(len), s);
    return process_value(st, s, len, value_kind::string, false);
}

// Opens a container of point type 11 or 12 under the waiting value entry
// (or a new one at the next index).
int open_container(quiven_json_state *st, uint32_t type)
{
    quiven_entry *e = st->value != nullptr ? st->value : index_value(st);
    st->value = nullptr;
    if (e == nullptr)
        return stop_with(st, QUIVEN_RC_FAIL);
    quiven_subentry *sub =
        type == QUIVEN_PT_JSON_OBJ
            ? quiven_parser_container_add(st->flow, e, type, QUIVEN_STORE_HASHMAP, kObjectCapacity)
            : quiven_parser_container_add(st->flow, e, type, QUIVEN_STORE_VECTOR, kArrayCapacity);
    if (sub == nullptr)
        return stop_with(st, QUIVEN_RC_FAIL);
    st->depth++;
    st->container = sub;
    return kGoOn;
}

int process_start_array(void *ctx)
{
    quiven_json_state *st = state_of(ctx);
    if (out_of_memory(st))
        return kStop;
    if (st->depth == 0)
        st->flags |= QUIVEN_JSON_BATCH;
    return open_container(st, QUIVEN_PT_JSON_ARRAY);
}

int process_start_map(void *ctx)
{
    quiven_json_state *st = state_of(ctx);
    if (out_of_memory(st))
        return kStop;
    if (!(st->flags & QUIVEN_JSON_BATCH) && st->depth == 1 && last_key_is(st, kPayload)) {
        st->flags |= QUIVEN_JSON_PAYLOAD;
        return open_container(st, QUIVEN_PT_JSON_OBJ);
    }
    if (st->limits == nullptr)
        return open_container(st, QUIVEN_PT_JSON_OBJ);
    if ((st->depth == 1 ||
         (st->depth == 2 && (st->flags & (QUIVEN_JSON_BATCH | QUIVEN_JSON_PAYLOAD)))) &&
        last_key_is(st, kVariables)) {
        st->flags |= QUIVEN_JSON_VARIABLES;
        return open_container(st, QUIVEN_PT_JSON_OBJ);
    }
    int r = gql_check(st, value_kind::object, nullptr);
    if (r == QUIVEN_RC_FAIL)
        return stop_with(st, r);
    if (r != QUIVEN_RC_OK)
        keep(st, r);
    return open_container(st, QUIVEN_PT_JSON_OBJ);
}

int process_map_key(void *ctx, const unsigned char *text, size_t len)
{
    quiven_json_state *st = state_of(ctx);
    if (out_of_memory(st))
        return kStop;
    const char *s = reinterpret_cast<const char *>(text);
    JLOG(st->flow->env.log, JLOG_TRACE, kFac, "json parser map key[%.*s]", static_cast<int>(len), s);
    quiven_store_key key;
    quiven_store_key_set_str(&key, s, len);
    quiven_entry_store *store = nullptr;
    if (quiven_subentry_entry_store_get(st->container, &key, st->flow, &store,
                                        in_piece(st, s, len) ? QUIVEN_ESG_BORROW : 0) !=
        QUIVEN_RC_OK)
        return stop_with(st, QUIVEN_RC_FAIL);
    // The store's key outlives yajl's buffers and the piece.
    st->last_key = store->key.str;
    st->value = quiven_entry_store_value_add(st->flow, store);
    if (st->value == nullptr)
        return stop_with(st, QUIVEN_RC_FAIL);
    return kGoOn;
}

int process_end_array_map(void *ctx)
{
    quiven_json_state *st = state_of(ctx);
    if (out_of_memory(st))
        return kStop;
    JLOG(st->flow->env.log, JLOG_TRACE, kFac, "json parser level up");
    if (st->depth == 2)
        st->flags &= static_cast<uint8_t>(
            ~(QUIVEN_JSON_GQL_COUNTED | QUIVEN_JSON_VARIABLES | QUIVEN_JSON_PAYLOAD));
    else if (st->depth == 3 && (st->flags & (QUIVEN_JSON_BATCH | QUIVEN_JSON_PAYLOAD)))
        st->flags &= static_cast<uint8_t>(~QUIVEN_JSON_VARIABLES);
    st->last_key = quiven_xstr{};
    if (quiven_entry_buf_add_last(st->flow, st->container->entry) != QUIVEN_RC_OK)
        return stop_with(st, QUIVEN_RC_FAIL);
    st->container = quiven_subentry_parent_get(st->container);
    st->depth--;
    st->value = nullptr;
    return kGoOn;
}

const yajl_callbacks kCallbacks = {
    process_null,      process_bool,    nullptr,
    nullptr,           process_number,  process_string,
    process_start_map, process_map_key, process_end_array_map,
    process_start_array, process_end_array_map,
};

// A reader error: logged at debug with yajl's text; ABSENT.
int translate_error(quiven_json_state *st)
{
    jlog *log = st->flow->env.log;
    if (jlog_test(log, kFac, sizeof(kFac) - 1, JLOG_DBG, 0) == 0) {
        unsigned char *text = yajl_get_error(st->reader, 0, nullptr, 0);
        if (text != nullptr) {
            JLOG(log, JLOG_DBG, kFac, "json: parser error: %s", reinterpret_cast<char *>(text));
            yajl_free_error(st->reader, text);
        } else {
            JLOG(log, JLOG_DBG, kFac, "json: parser error");
        }
    }
    st->failed = true;
    st->result = QUIVEN_RC_ABSENT;
    return QUIVEN_RC_ABSENT;
}

// What the reader's answer means for the call: OK to go on, else the
// call's result.
int reader_answer(quiven_json_state *st, yajl_status status)
{
    if (st->mem.out_of_memory) {
        JLOG(st->flow->env.log, JLOG_ERR, kFac, "memory allocation error");
        st->result = QUIVEN_RC_FAIL;
        return QUIVEN_RC_FAIL;
    }
    switch (status) {
    case yajl_status_ok: return QUIVEN_RC_OK;
    case yajl_status_client_canceled: return st->result;
    default: return translate_error(st);
    }
}

// Queues the deferred "query" strings as GraphQL documents.  OK, or what
// queueing answered.
int deferred_queue(quiven_json_state *st)
{
    int result = QUIVEN_RC_OK;
    quiven_vector_iter it;
    quiven_vector_iter_init(&it, &st->deferred);
    while (quiven_vector_iter_has_next(&it)) {
        auto *e = static_cast<quiven_entry *>(quiven_vector_iter_next(&it));
        e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_GQL);
        int r = quiven_flow_mark_pending_entry(st->flow, e);
        if (r == QUIVEN_RC_FAIL)
            return r;
        if (r != QUIVEN_RC_OK && result == QUIVEN_RC_OK)
            result = r;
    }
    quiven_vector_clear(&st->deferred);
    return result;
}

int piece_step(void *user, const char *bytes, size_t len, bool final)
{
    quiven_json_state *st = state_of(user);
    if (st->failed)
        return QUIVEN_RC_ABSENT;
    st->piece = quiven_parser_piece_stays(st->data, bytes, len, final) ? bytes : nullptr;
    st->piece_len = len;
    if (len != 0) {
        yajl_status status =
            yajl_parse(st->reader, reinterpret_cast<const unsigned char *>(bytes), len);
        int r = reader_answer(st, status);
        if (r != QUIVEN_RC_OK)
            return r;
    }
    st->piece = nullptr;
    st->piece_len = 0;
    if (!final)
        return QUIVEN_RC_OK;
    int r = reader_answer(st, yajl_complete_parse(st->reader));
    if (r != QUIVEN_RC_OK)
        return r;
    // A limit's code ends the document; its "query" strings stay ordinary
    // values (however the document was cut into pieces).
    if (st->kept != QUIVEN_RC_OK)
        return st->kept;
    return deferred_queue(st);
}

}  // namespace

void *quiven_parser_json_create(const quiven_env *env, void *, void *)
{
    auto *st = static_cast<quiven_json_state *>(
        quiven_parser_instance_alloc(env, sizeof(quiven_json_state), kFac));
    if (st == nullptr)
        return nullptr;
    st->mem.env = env;
    yajl_alloc_funcs afs = quiven_yajl_alloc_funcs(&st->mem);
    st->reader = yajl_alloc(&kCallbacks, &afs, st);
    if (st->reader == nullptr || st->mem.out_of_memory) {
        JLOG(env->log, JLOG_ERR, kFac, "memory allocation error");
        if (st->reader != nullptr)
            yajl_free(st->reader);
        quiven_parser_instance_free(env, st);
        return nullptr;
    }
    yajl_config(st->reader, yajl_allow_comments, 1);
    yajl_config(st->reader, yajl_dont_validate_strings, 1);
    st->flags = QUIVEN_JSON_OWNED;
    return st;
}

void quiven_parser_json_destroy(const quiven_env *env, void *instance)
{
    auto *st = static_cast<quiven_json_state *>(instance);
    if (st == nullptr)
        return;
    if (st->reader != nullptr)
        yajl_free(st->reader);
    quiven_vector_deinit(env->mem, &st->deferred);
    if (st->flags & QUIVEN_JSON_OWNED)
        quiven_parser_instance_free(env, st);
    else
        quiven_parser_common_deinit(env, st);
}

int quiven_parser_json_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *st = static_cast<quiven_json_state *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, kFac, "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (st->container == nullptr) {
        if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_STUB, 1) == nullptr)
            return QUIVEN_RC_FAIL;
        st->container = sub;
        st->limits = quiven_gql_limits_get(flow);
        if (quiven_vector_init(&flow->env, &st->deferred, kDeferredCapacity) != 0)
            return QUIVEN_RC_FAIL;
    }
    st->flow = flow;
    st->data = &sub->entry->data;
    st->result = QUIVEN_RC_OK;
    return quiven_parser_walk(sub, &start, end, piece_step, st);
}

int quiven_parser_json_finish(quiven_subentry *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

const quiven_parser_ops quiven_parser_json_ops = quiven_parser_common_ops(
    "json", 0, quiven_parser_json_parse, quiven_parser_json_create, quiven_parser_json_destroy,
    quiven_parser_json_finish);

quiven_module quiven_module_json =
    quiven_parser_module<QUIVEN_PT_JSON_DOC, &quiven_parser_json_ops>("json");
