// Upload tests' environment: an engine started through its real start-up with uploading enabled
// by settings only, scripted upload pipes of every kind whose choke, close and range-list calls are
// recorded and whose upload speeds and report records the test sets, and the test's clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/connect/pipe_interface.h"
#include "engine/connect/pipe_kind.h"
#include "engine/connect/upload_pipe_info.h"
#include "engine/p2p/upload_manager.h"
#include "engine/p2p/upload_pipe_manager.h"
#include "tests/support/engine_env.h"
#include "tests/support/test_clock.h"

namespace kxm_test {

// The scripted side: choke calls in order, upload speeds by pipe, closes.
struct Script {
    // Each entry is a verb, a space and the pipe's name, so closing a pipe made as "p" adds "close
    // p".
    std::vector<std::string> calls;
    std::map<DATA_PIPE*, u32> speeds;
    std::map<DATA_PIPE*, std::string> names;
    std::map<DATA_PIPE*, UPLOAD_PIPE_INFO> infos;
    static Script& get() {
        static Script s;
        return s;
    }
};

// Only 1 counts as a choke; any other value is logged as "unchoke". A pipe that is not in names
// gets an empty name inserted by the lookup.
inline int record_choke(DATA_PIPE* pipe, int choke) {
    Script::get().calls.push_back((choke == 1 ? "choke " : "unchoke ") + Script::get().names[pipe]);
    return SUCCESS;
}
// Logs first, then takes the pipe out of the upload manager, whose result becomes the hook's
// result. The Pipe object itself stays allocated in the fixture.
inline int record_close(DATA_PIPE* pipe) {
    Script::get().calls.push_back("close " + Script::get().names[pipe]);
    return ulm_remove_pipe(pipe);
}
inline int record_notify(DATA_PIPE* pipe) {
    Script::get().calls.push_back("ranges " + Script::get().names[pipe]);
    return SUCCESS;
}
// A pipe whose speed was never set reads as 0, because the map lookup inserts a zero entry.
inline int scripted_speed(DATA_PIPE* pipe, u32* out) {
    *out = Script::get().speeds[pipe];
    return SUCCESS;
}
inline int scripted_info(DATA_PIPE* pipe, UPLOAD_PIPE_INFO* out) {
    auto it = Script::get().infos.find(pipe);
    // Without a scripted record the caller's struct keeps its contents, and the call still reports
    // SUCCESS.
    if (it != Script::get().infos.end()) *out = it->second;
    return SUCCESS;
}
inline const ULM_PIPE_HOOKS kHooks = {record_choke, record_close, record_notify};

// Must not move once make() has run, since head.pipe_interface may point at face in the same
// object.
struct Pipe {
    DATA_PIPE head{};
    PIPE_INTERFACE face{};
};

class UploadEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Written before start_engine() so the settings are in place when kx_init runs. The text
        // of extra_settings() goes last, and each of its lines needs its own newline.
        write_file(dir_.file("download.cfg"), "upload_manager.enable_upload_embed_quillon=1\n"
                                              "upload_manager.lower_limit_charge=-1\n"
                                              "upload_manager.rc_list_file_path=" + dir_.path() + "/\n" +
                                                  extra_settings());
        TestClock::install();
        start_engine();
    }
    virtual std::string extra_settings() const { return ""; }
    // Starts the engine and enables uploading (the policy's first round).
    void start_engine() {
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        // A restart inside a test also wipes names, speeds and infos, so pipes made before it
        // would be logged without a name.
        Script::get() = Script{};
        ASSERT_EQ(on_engine([] {
                      // These three types cover every pipe_type that make() can assign.
                      for (i32 type : {PIPE_TYPE_P2P, PIPE_TYPE_BT, PIPE_TYPE_EMULE}) {
                          ulm_register_pipe_hooks(type, &kHooks);
                          PIPE_KIND_OPS ops = {};
                          ops.get_upload_speed = scripted_speed;
                          ops.get_peer_pipe_info = scripted_info;
                          pk_register_pipe_kind(type, &ops);
                      }
                      ulc_handle_timeout();
                      return ulc_enable_upload();
                  }),
                  1);
    }
    void TearDown() override {
        stop_engine();
        EngineTest::TearDown();
        // Comes last, so the test clock stays installed until the engine has stopped.
        TestClock::uninstall();
    }
    // The pipes are closed while the hooks are still registered, and both steps run on the engine
    // thread, so they must precede kx_uninit.
    void stop_engine() {
        on_engine([] {
            upm_close_pure_upload_pipes();
            for (i32 type : {PIPE_TYPE_P2P, PIPE_TYPE_BT, PIPE_TYPE_EMULE}) ulm_register_pipe_hooks(type, nullptr);
            return 0;
        });
        kx_uninit();
    }

    // A pipe of the kind: its data pipe type and interface type as the pipes of that kind have.
    DATA_PIPE* make(const std::string& name, i32 kind) {
        pipes_.emplace_back(new Pipe);
        Pipe* p = pipes_.back().get();
        struct Shape {
            i32 pipe_type;
            i32 interface_type;  // PIPE_INTERFACE_NONE: no interface
        };
        // Four kinds share PIPE_TYPE_P2P and differ only in their interface:
        // UPLOAD_PIPE_BT_SUB_FILE, for instance, is P2P with PIPE_INTERFACE_SPEEDUP. A kind not
        // listed here makes at() throw.
        const std::map<i32, Shape> shapes = {
            {UPLOAD_PIPE_P2SP, {PIPE_TYPE_P2P, PIPE_INTERFACE_COMMON}},
            {UPLOAD_PIPE_SHARED_FILE, {PIPE_TYPE_P2P, PIPE_INTERFACE_NONE}},
            {UPLOAD_PIPE_BT, {PIPE_TYPE_BT, PIPE_INTERFACE_BT}},
            {UPLOAD_PIPE_BT_SUB_FILE, {PIPE_TYPE_P2P, PIPE_INTERFACE_SPEEDUP}},
            {UPLOAD_PIPE_EMULE, {PIPE_TYPE_EMULE, PIPE_INTERFACE_EMULE}},
            {UPLOAD_PIPE_EMULE_SUB, {PIPE_TYPE_P2P, PIPE_INTERFACE_EMULE_SUB}},
        };
        const Shape shape = shapes.at(kind);
        p->head.pipe_type = shape.pipe_type;
        // For UPLOAD_PIPE_SHARED_FILE the pointer stays null from the zeroed head.
        if (shape.interface_type != PIPE_INTERFACE_NONE) {
            pi_init_pipe_interface(&p->face, shape.interface_type, 0, nullptr, nullptr);
            p->head.pipe_interface = &p->face;
        }
        Script::get().names[&p->head] = name;
        return &p->head;
    }
    static std::vector<u8> key(u8 byte) { return std::vector<u8>(UPM_KEY_SIZE, byte); }
    static int add(DATA_PIPE* pipe, u8 key_byte) {
        // The temporary key lives until the whole call expression ends, so data() stays valid
        // during upm_add_pipe.
        return on_engine([&] { return upm_add_pipe(key(key_byte).data(), pipe, upm_pipe_kind_of(pipe)); });
    }
    static void pass() {
        on_engine([] {
            upm_scheduler();
            return 0;
        });
    }
    static u32 score(DATA_PIPE* pipe) {
        return static_cast<u32>(on_engine([pipe] { return static_cast<int>(upm_get_pipe_score(pipe)); }));
    }
    static bool unchoked(DATA_PIPE* pipe) {
        return on_engine([pipe] { return upm_is_pipe_unchoked(pipe); }) == 1;
    }
    // The reference stays valid across a restart, which assigns a new Script into the same static
    // object.
    std::vector<std::string>& calls() { return Script::get().calls; }

    // Owns the pipes until the fixture is destroyed after TearDown, so the raw pointers given to
    // the engine outlast it.
    std::vector<std::unique_ptr<Pipe>> pipes_;
};

}  // namespace kxm_test
