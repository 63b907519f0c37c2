// A flow on a handle without modules, with its request: the fixture of the
// flow-engine tests.  The handle counts every flow on its shared checker,
// which the fixture checks is back to where it stood once the flow is freed.
#ifndef FLOW_FIXTURE_H
#define FLOW_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "core/quiven_conf.h"
#include "main/quiven_flow_int.h"

class FlowTest : public ::testing::Test {
protected:
    // The handle the flow is made on (log_ is set); the default has no modules.
    virtual quiven_handle *open_handle()
    {
        quiven_conf *conf = quiven_conf_alloc(nullptr);
        EXPECT_EQ(config_read_string(quiven_conf_obj(conf), "modules_mask = [\"none\"];"),
                  CONFIG_TRUE);
        quiven_handle *h = quiven_handle_alloc(conf, 0, log_);
        quiven_conf_free(conf);
        return h;
    }

    void SetUp() override
    {
        log_ = jlog_create();
        handle_ = open_handle();
        ASSERT_NE(handle_, nullptr) << quiven_get_last_error();
        before_ = quiven_handle_mem_allocated(handle_);
        flow_ = quiven_flow_alloc(handle_, 0, log_);
        ASSERT_NE(flow_, nullptr);
        req_ = quiven_http_req_alloc(flow_);
        ASSERT_NE(req_, nullptr);
    }

    void TearDown() override
    {
        quiven_flow_free(flow_);
        EXPECT_EQ(quiven_handle_mem_allocated(handle_), before_) << "the flow left memory charged";
        quiven_handle_unref(handle_, log_);
        jlog_unref(log_);
    }

    // An open container subentry of a point type on an entry, keyed by names.
    quiven_subentry *container(quiven_entry *e, uint32_t type, bool parser = false)
    {
        quiven_subentry *s = parser ? quiven_parser_subentry_alloc(flow_, type, QUIVEN_SUB_OPEN)
                                    : quiven_subentry_alloc(&flow_->env, type);
        EXPECT_NE(s, nullptr);
        EXPECT_NE(quiven_subentry_store_get(&flow_->env, s, QUIVEN_STORE_HASHMAP, 4), nullptr);
        EXPECT_EQ(quiven_entry_subentry_add(flow_, e, s), QUIVEN_RC_OK);
        return s;
    }

    // A value entry with `text` under `key` of a container (its data end
    // unless `last` is false).
    quiven_entry *value(quiven_subentry *s, const std::string &key, const std::string &text,
                        bool last = true)
    {
        quiven_store_key k;
        quiven_store_key_set_str(&k, key.data(), key.size());
        return value_at(s, k, text, last);
    }

    // The same under any store key (an integer key, for one).
    quiven_entry *value_at(quiven_subentry *s, const quiven_store_key &k, const std::string &text,
                           bool last = true)
    {
        quiven_entry_store *store = nullptr;
        EXPECT_EQ(quiven_subentry_entry_store_get(s, &k, flow_, &store, QUIVEN_ESG_NO_QUEUE),
                  QUIVEN_RC_OK);
        quiven_entry *e = quiven_entry_alloc(flow_);
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(quiven_entry_store_add(&flow_->env, store, QUIVEN_KIND_VALUE, e), QUIVEN_RC_OK);
        EXPECT_EQ(quiven_entry_buf_add(flow_, e, text.data(), text.size(),
                                       QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)),
                  QUIVEN_RC_OK);
        return e;
    }

    static std::string data_of(const quiven_entry *e)
    {
        std::string s;
        for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
            s.append(c->data, c->len);
        return s;
    }

    // The entry store under a name key of a container, or null.
    static quiven_entry_store *store_of(const quiven_subentry *s, const std::string &key)
    {
        quiven_store_key k;
        quiven_store_key_set_str(&k, key.data(), key.size());
        return static_cast<quiven_entry_store *>(s->children->get(s->children, &k));
    }

    jlog *log_ = nullptr;
    quiven_handle *handle_ = nullptr;
    quiven_flow *flow_ = nullptr;
    quiven_http_req *req_ = nullptr;
    uint64_t before_ = 0;
};

#endif  // FLOW_FIXTURE_H
