// The store procedures: the working interface of jstore over the call
// dispatcher.  The web-server module stores serialized requests; the jobs
// register processing queues, take and acknowledge requests and drain the
// counters; the `jorvane.stat.*` and `box.space.*` names answer the probes
// of the jobs and of standard clients.
//
//   procedure                             arguments                          reply data
//   jorvane.add_request                   request (str)                      [id]
//   jorvane.add_requests                  [request, ...]                     [id, ...]
//   jorvane.requests_processing.register  queue, options?, filter?, throttle? [[]]
//   jorvane.requests_processing.take      queue, limit, timeout, with bodies [[task, ...]] | [[]]
//   jorvane.requests_processing.ack       queue, [id, ...] (exactly two)     [] | [[id, ...]]
//   jorvane.requests_processing.stats     none                               [[{queue: {name: n}}]]
//   jorvane.counter.read                  limit                              [row, ...] | []
//   jorvane.blocked_stat.merge            [record, ...]                      [record, ...]
//   jorvane.blocked_stat.read             limit                              [[record, ...]] | []
//   jorvane.blocked_stat.ack              [id, ...]                          the id array as given
//   jorvane.mark_processed_attacks        at least one, not read             []
//   jorvane.stat.timeframe_size           none                               [seconds]
//   jorvane.stat.last_request_id          none                               [id] | [0]
//   jorvane.stat.export_delay, .dropped_before_export,
//   .was_drops_before_export              none                               [0]
//   box.space.requests:select             after id, {iterator, limit}        [[id, request], ...] | [[]]
//   box.space.<queue>:len                 ignored                            [n]
//
// Refusals that keep the connection (error 115): a blocked-statistics batch
// longer than blockedStatStorage.maxSize or holding an invalid record, a
// request longer than requestStorage.maxRequestSize, and a request whose head cannot be read
// (it is not stored: the module would otherwise count every frame in
// flight as lost when the connection closed).  Every other error closes the
// connection without a reply.
#pragma once

#include "counter/storage.h"
#include "jstore_config.h"
#include "jstore_dispatch.h"
#include "queue/manager.h"
#include "request/storage.h"
#include "stat/storage.h"
#include "svc_log.h"
#include "svc_metrics.h"

namespace jorvane::jstore {

// What the procedures work on; all outlive the dispatcher's use of them.
struct ProcedureStores {
  request::Storage& requests;
  counter::Storage& counters;
  queue::Manager& queues;
  stat::Storage& stats;
};

// Adds every procedure to `dispatcher`; `registry` holds the per-queue miss
// counters jorvane_jstore_request_storage_misses{queue}.
void add_store_procedures(Dispatcher& dispatcher, const Config& config, ProcedureStores stores, svc::Logger log,
                          svc::Registry& registry = svc::default_registry());

}  // namespace jorvane::jstore
