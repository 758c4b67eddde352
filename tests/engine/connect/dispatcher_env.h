// Test environment of the dispatcher suites: the connect-manager environment (scripted source and
// pipe kinds, the engine through its real start-up) with a change_ranges slot that records every
// offer a pipe gets and takes it as a pipe would (the offer becomes its assigned ranges), a task
// with its connect manager, recording data side and dispatcher, and helpers that put pipes where a
// round finds them.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/connect/dispatch_rounds.h"
#include "engine/connect/dispatcher.h"
#include "tests/engine/connect/connect_manager_env.h"
#include "tests/engine/connect/range_print.h"
#include "tests/support/recording_data_side.h"

namespace kxm_test {

// One offer as a pipe saw it.
struct Offer {
    u32 pipe;  // FakePipe id
    RANGE range;
    u32 cancel;
    bool operator==(const Offer& o) const { return pipe == o.pipe && range == o.range && cancel == o.cancel; }
};
inline std::ostream& operator<<(std::ostream& out, const Offer& o) {
    return out << "{pipe " << o.pipe << ": " << o.range.index << "+" << o.range.num << (o.cancel ? " cancel" : "")
               << "}";
}

// What the pipes were offered and which of them refuse.
struct OfferWorld {
    std::vector<Offer> offers;
    std::set<u32> refusing;  // pipe ids that answer every offer with an error
    static OfferWorld& get() {
        static OfferWorld world;
        return world;
    }
    static void reset() { get() = OfferWorld{}; }
    // The offers made since `from` (an earlier offers.size()).
    std::vector<Offer> since(size_t from) const { return {offers.begin() + static_cast<long>(from), offers.end()}; }
};

// A pipe that takes an offer replaces its assigned ranges with it, as the HTTP and FTP pipes do.
inline int recording_change_ranges(DATA_PIPE* pipe, const RANGE* range, u32 cancel) {
    OfferWorld& w = OfferWorld::get();
    w.offers.push_back({fake(pipe)->id, *range, cancel});
    if (w.refusing.count(fake(pipe)->id) != 0) return 9228;
    if (range->num != 0) {
        dp_clear_uncomplete_ranges_list(pipe);
        dp_add_uncomplete_ranges(pipe, range);
    }
    return SUCCESS;
}

inline void record_offers_of_fake_kinds() {
    for (i32 type : {PIPE_TYPE_P2P, PIPE_TYPE_HTTP, PIPE_TYPE_FTP}) {
        PIPE_KIND_OPS ops = *pk_get_pipe_kind(type);
        ops.change_ranges = recording_change_ranges;
        pk_register_pipe_kind(type, &ops);
    }
}

// What a test pipe is like. can lists the units its source holds (empty: none known).
struct PipeSpec {
    i32 type = PIPE_TYPE_HTTP;
    std::vector<RANGE> can;
    RANGE download = {0, 0};
    RANGE assigned = {0, 0};  // the pipe's range (uncomplete_ranges); empty: the download range
    u32 requested_end = 0;    // how far it has asked its source for
    u32 support_range = 1;
    u32 keep = 1;
    u32 speed = 0;
    u32 level = 0;
    i32 state = PIPE_STATE_DOWNLOADING;
    bool connecting_list = false;  // in the connecting list of its side
    bool cdn = false;              // a CDN pipe (the source stays out of the source lists)
};

// A task with its connect manager, its recording data side and its dispatcher; made and released
// on the engine thread. The data side knows the file size, so rounds have one.
struct DispatchTask {
    TASK task = {};
    CONNECT_MANAGER cm = {};
    DISPATCHER ds = {};
    RecordingDataSide side;
    u32 next_source = 0;

    explicit DispatchTask(u32 file_units) : side(static_cast<u64>(file_units) * DATA_UNIT_SIZE) {}

    // A P2SP task using several sources whose hub content ids are known (normal rounds), unless
    // source_use or hub_info say otherwise.
    int init(u32 kind = TASK_KIND_P2SP, u32 source_use = CM_SOURCE_USE_MULTIRES, bool hub_info = true) {
        init_task(&task, kind);
        task.source_use = source_use;
        task.connect_manager = &cm;
        task.dispatcher = &ds;
        cm.task = &task;
        side.set_task(&task);
        side.set_hub_info_valid(hub_info);
        int ret = cm_init_connect_manager(&cm, side.owner(), abandon_always);
        if (ret == SUCCESS) ret = ds_init_dispatcher(&ds, side.dispatcher_interface(), &cm);
        // As if it had just cycled: the rounds find the pipes a test puts in place, no new ones.
        yb_time_ms(&cm.last_cycle_time);
        cm.has_cycled = 1;
        return ret;
    }
    void release() {
        ds_unit_dispatcher(&ds);
        cm_uninit_connect_manager(&cm);
        side.clear_error_blocks();
    }

    // A pipe on a source of its own (or on `source` when given), placed in the list the spec names.
    DATA_PIPE* add_pipe(const PipeSpec& spec, RESOURCE* source = nullptr) {
        bool server = spec.type != PIPE_TYPE_P2P;
        if (source == nullptr) source = new_source(spec);
        if (source == nullptr) return nullptr;
        LIST* list = spec.cdn             ? &cm.cdn_pipe_list
                     : server            ? (spec.connecting_list ? &cm.connecting_server_pipe_list
                                                                 : &cm.working_server_pipe_list)
                     : spec.connecting_list ? &cm.connecting_peer_pipe_list
                                            : &cm.working_peer_pipe_list;
        DATA_PIPE* pipe = place_pipe(&cm, source, list, spec.state);
        if (pipe == nullptr) return nullptr;
        for (const RANGE& r : spec.can) dp_add_can_download_ranges(pipe, &r);
        pipe->download_range = spec.download;
        const RANGE& assigned = spec.assigned.num != 0 ? spec.assigned : spec.download;
        if (assigned.num != 0) dp_add_uncomplete_ranges(pipe, &assigned);
        pipe->requested_end = spec.requested_end;
        pipe->is_support_range = spec.support_range;
        pipe->is_keep_connection = spec.keep;
        pipe->speed = spec.speed;
        fake(pipe)->scripted_speed = spec.speed;
        return pipe;
    }
    // A pipe that can fetch the whole file.
    DATA_PIPE* add_whole_file_pipe(PipeSpec spec = {}) {
        spec.can = {RANGE{0, file_units()}};
        return add_pipe(spec);
    }
    u32 file_units() const { return compute_unit_num(side.file_size()); }

    RESOURCE* new_source(const PipeSpec& spec) {
        u32 n = next_source++;
        RESOURCE* r = nullptr;
        if (spec.type == PIPE_TYPE_P2P) {
            r = new_peer(&cm, "PEER" + std::to_string(n));
        } else {
            std::string scheme = spec.type == PIPE_TYPE_FTP ? "ftp" : "http";
            r = new_server(&cm, scheme + "://mirror-" + std::to_string(n) + "/file");
        }
        if (r == nullptr) return nullptr;
        if (spec.cdn) {
            bool server = spec.type != PIPE_TYPE_P2P;
            cm_move_res(server ? &cm.idle_server_res_list : &cm.idle_peer_res_list, &cm.cdn_res_list, r);
        } else {
            in_use(&cm, r);
        }
        set_resource_level(r, spec.level);
        return r;
    }
};

inline u32 pipe_id(const DATA_PIPE* pipe) { return reinterpret_cast<const FakePipe*>(pipe)->id; }

// How DispatcherTest::in_task makes its task (DispatchTask::init). hub_asking: the task's server-hub
// query is still under way (else it is over, as the neutral task answers say).
struct TaskInit {
    u32 kind = TASK_KIND_P2SP;
    u32 source_use = CM_SOURCE_USE_MULTIRES;
    bool hub_info = true;
    bool hub_asking = false;
};

inline int hub_still_asking(TASK*) { return 0; }

// The engine started over a download.cfg of the given "dispatcher." lines, with the scripted kinds
// recording offers.
class DispatcherTest : public ConnectManagerTest {
protected:
    void SetUp() override {
        ConnectManagerTest::SetUp();
        OfferWorld::reset();
    }
    void start_with(const std::vector<std::string>& dispatcher_lines = {}) {
        start(dispatcher_lines, "dispatcher.");
        record_offers_of_fake_kinds();
    }
    // Runs body on the engine thread with a task of file_units units, released afterwards.
    static void in_task(u32 file_units, const std::function<void(DispatchTask*)>& body, TaskInit how = {}) {
        run([&] {
            PIPE_TASK_OPS asking = {};
            asking.is_shub_ok = hub_still_asking;
            pi_set_task_ops(how.hub_asking ? &asking : nullptr);
            auto t = std::make_unique<DispatchTask>(file_units);
            if (t->init(how.kind, how.source_use, how.hub_info) == SUCCESS) {
                body(t.get());
            } else {
                ADD_FAILURE() << "the task did not initialise";
            }
            t->release();
            pi_set_task_ops(nullptr);
        });
    }
};

}  // namespace kxm_test
