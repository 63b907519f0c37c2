// The token module "token": its record, init and free.  Init builds the
// token state from the general rule database's HEUR_TOKEN_GROUP,
// HEUR_TOKEN and HEUR_STAMP records and keeps it as the module's handle
// data, read-only from then on; without the "__db__" module it stays inert.
// (The flow and entry handlers come with the tokenizer and the matchers.)

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/quiven_vector.h"
#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "qvdb/quiven_db.h"
#include "vexadet/quiven_token.h"

namespace {

// The values of a record name, in database order (views of the db's copies).
struct value_list {
    quiven_mem_owned<const char *> items;
    size_t count = 0;
};

int values_of(const quiven_env *env, const quiven_db_ctx *db, const char *name, value_list *out)
{
    auto *list = static_cast<const quiven_vector *>(
        quiven_hashmap_get(&db->records, name, std::strlen(name)));
    out->count = list != nullptr ? list->len : 0;
    out->items = quiven_mem_owned<const char *>(env->mem, nullptr);
    if (out->count == 0)
        return QUIVEN_RC_OK;
    out->items.reset(static_cast<const char **>(quiven_mem_malloc(env, out->count * sizeof(char *))));
    if (!out->items)
        return QUIVEN_RC_FAIL;
    for (size_t i = 0; i < out->count; i++)
        out->items.get()[i] = static_cast<const quiven_str *>(list->items[i])->data;
    return QUIVEN_RC_OK;
}

// The number a stamp value begins with, read as "%u" reads it (decimal:
// "010" is 10, as the stamp loader reads it); false without one.
bool stamp_lead(const char *v, unsigned long long *n)
{
    while (std::isspace(static_cast<unsigned char>(*v)))
        v++;
    if (*v == '+')
        v++;
    if (!std::isdigit(static_cast<unsigned char>(*v)))
        return false;
    *n = std::strtoull(v, nullptr, 10);
    return true;
}

// Stamp values in ascending number order, values of equal numbers (and the
// values without a number, which come first) in their database order, so
// that the distinct-number list comes out sorted and without repeats.
void stamps_sort(const char **values, size_t count)
{
    std::stable_sort(values, values + count, [](const char *a, const char *b) {
        unsigned long long x = 0, y = 0;
        bool hx = stamp_lead(a, &x), hy = stamp_lead(b, &y);
        if (hx != hy)
            return !hx;
        return hx && x < y;
    });
}

int token_module_init(quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    int r = quiven_handle_module_require(handle, log, &quiven_module_db, loader);
    if (r == QUIVEN_RC_ABSENT)
        return QUIVEN_RC_OK;  // no general rule database: inert
    if (r != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    const auto *db = static_cast<const quiven_db_ctx *>(
        quiven_handle_module_data_get(handle, quiven_module_db.index));
    if (db == nullptr)
        return QUIVEN_RC_OK;
    const quiven_env env{log, handle->mem};
    value_list groups, tokens, stamps;
    if (values_of(&env, db, "HEUR_TOKEN_GROUP", &groups) != QUIVEN_RC_OK ||
        values_of(&env, db, "HEUR_TOKEN", &tokens) != QUIVEN_RC_OK ||
        values_of(&env, db, "HEUR_STAMP", &stamps) != QUIVEN_RC_OK) {
        JLOG(log, JLOG_ERR, "metric.token", "could not allocate memory for heuristic tokens");
        return QUIVEN_RC_FAIL;
    }
    stamps_sort(stamps.items.get(), stamps.count);
    quiven_token_state *state =
        quiven_token_alloc_init(&env, groups.items.get(), groups.count, tokens.items.get(),
                                tokens.count, stamps.items.get(), stamps.count);
    if (state == nullptr)
        return QUIVEN_RC_FAIL;
    if (quiven_handle_module_data_set(handle, log, &quiven_module_token, state) != 0) {
        quiven_token_state_free(handle->mem, state);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

void token_module_free(const quiven_module_env *env, void *ctx)
{
    quiven_token_state_release(env->env.mem, static_cast<quiven_token_state *>(ctx));
}

}  // namespace

quiven_module quiven_module_token = {
    .index = 0, .name_len = 5, .name = "token", .flags = 1,
    .init = token_module_init, .free = token_module_free, .flow_free = nullptr,
    .entry_free = nullptr, .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr,
    .after_load = nullptr,
};
