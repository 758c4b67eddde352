// The upload pipe manager: the two lists of registered upload pipes, their scores and the choking
// pass. Engine thread only; the upload manager runs the pass once per upload period.
#include "engine/p2p/upload_pipe_manager.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/connect/pipe_interface.h"
#include "engine/connect/pipe_kind.h"
#include "engine/p2p/upload_file_manager.h"
#include "engine/p2p/upload_pipe_hooks.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/settings.h"

namespace {

// One registered pipe. The record lives by value in exactly one of the two lists and moves between
// them as the pipe is choked or unchoked. A pointer to it is therefore good only until that list
// next grows, shrinks or is sorted.
struct UPLOAD_PIPE_RECORD {
    DATA_PIPE* pipe;
    u8 key[UPM_KEY_SIZE];
    i32 kind;
    // Rebuilt by a pass from a small remnant of the old value (reference_score) plus fresh parts,
    // so it does not pile up from period to period.
    u32 score;
    u32 time;  // of registration or of the last choke or unchoke
};

struct PipeManager {
    bool started = false;
    std::vector<UPLOAD_PIPE_RECORD> unchoked;
    std::vector<UPLOAD_PIPE_RECORD> choked;
    u32 max_unchoke_pipes = 5;
    u32 max_choke_pipes = 50;
    u32 peak_speed = 0;
    // Unchoked records that scored below 6 in the running pass. assign_one uses one up for each
    // pipe it chokes, so this number limits the swaps of a pass.
    u32 weak_count = 0;
    // Once set, it stays until the manager is initialised or uninitialised again, since both
    // replace the whole struct.
    bool closing = false;
};

PipeManager& manager() {
    static PipeManager m;
    return m;
}

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

UPLOAD_PIPE_RECORD* find_in(std::vector<UPLOAD_PIPE_RECORD>& list, DATA_PIPE* pipe) {
    for (UPLOAD_PIPE_RECORD& r : list) {
        if (r.pipe == pipe) return &r;
    }
    return nullptr;
}

UPLOAD_PIPE_RECORD* find(DATA_PIPE* pipe) {
    UPLOAD_PIPE_RECORD* r = find_in(manager().unchoked, pipe);
    return r != nullptr ? r : find_in(manager().choked, pipe);
}

bool erase_from(std::vector<UPLOAD_PIPE_RECORD>& list, DATA_PIPE* pipe) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->pipe == pipe) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

// The speed starts at 0 and the call's result is not looked at, so a pipe whose speed is not
// delivered counts as idle.
u32 upload_speed(DATA_PIPE* pipe) {
    u32 speed = 0;
    pk_pipe_get_upload_speed(pipe, &speed);
    return speed;
}

// Score and time are set whatever the protocol answers, and also when the type has no table. A
// choked pipe drops to 0 and its waiting time starts again; an unchoked one gets 20, which
// together with the new time starts its hold.
int choke_remote(UPLOAD_PIPE_RECORD* r, int choke) {
    const ULM_PIPE_HOOKS* hooks = ulm_pipe_hooks(r->pipe->pipe_type);
    int ret = SUCCESS;
    if (hooks != nullptr && hooks->choke_remote != nullptr) ret = hooks->choke_remote(r->pipe, choke);
    r->score = choke == 1 ? 0 : UPM_UNCHOKED_SCORE;
    r->time = now_ms();
    return ret;
}

// The close call normally unregisters the pipe by itself; the second removal then finds nothing,
// and its error is deliberately dropped.
void close_pipe(DATA_PIPE* pipe) {
    const ULM_PIPE_HOOKS* hooks = ulm_pipe_hooks(pipe->pipe_type);
    if (hooks != nullptr && hooks->close != nullptr) hooks->close(pipe);
    // A pipe whose close did not unregister it leaves the manager all the same.
    upm_remove_pipe(pipe);
}

// The pipes of every record matching `wanted`, taken before acting: closing a pipe unregisters it.
template <typename Pred>
std::vector<DATA_PIPE*> pipes_where(Pred wanted) {
    std::vector<DATA_PIPE*> out;
    for (auto* list : {&manager().unchoked, &manager().choked}) {
        for (const UPLOAD_PIPE_RECORD& r : *list) {
            if (wanted(r)) out.push_back(r.pipe);
        }
    }
    return out;
}

// What the last score is still worth: 0 to 6 give 0, 7 to 10 give 1, anything higher gives 2. Even
// a fresh 20 carries over only 2 points.
u32 reference_score(u32 score) {
    if (score < 7) return 0;
    return score <= 10 ? 1 : 2;
}
// Pipes of running tasks start 3 points ahead of shared files; in the choked list a shared file
// needs three more seconds of waiting to make that up.
u32 type_score(i32 kind) { return kind == UPLOAD_PIPE_SHARED_FILE ? 1 : 4; }
// Only a shared file is rated by the upload file manager, which is asked by the record's key;
// other kinds get a flat 1.
u32 file_score(const UPLOAD_PIPE_RECORD& r) {
    return r.kind == UPLOAD_PIPE_SHARED_FILE ? static_cast<u32>(ufm_get_file_score(r.key)) : 1;
}
// Compares a pipe with the average in bands of 20 percent, in integers. With an average of 100, a
// speed of 79 gives 2, 80 to 120 give 4 and 121 gives 6; an idle pipe gives 0.
u32 speed_score(u32 speed, u32 average) {
    if (speed == 0) return 0;
    // u64: a 32-bit product of a fast average and 12 could wrap.
    if (static_cast<u64>(speed) * 10 < static_cast<u64>(average) * 8) return 2;
    if (static_cast<u64>(speed) * 10 > static_cast<u64>(average) * 12) return 6;
    return 4;
}
// Whole seconds since the record's time, so 2500 ms count as 2. The signed difference stays right
// when the millisecond clock wraps, and a time ahead of now gives 0.
u32 time_score(const UPLOAD_PIPE_RECORD& r, u32 now) {
    const i32 elapsed = static_cast<i32>(now - r.time);
    return elapsed > 0 ? static_cast<u32>(elapsed) / 1000 : 0;
}

// A shared-file pipe is closed because nobody else would end it here; a task's pipe is only
// unregistered. An upload_state of 2 removes shared-file pipes only: for other kinds it just sets
// the score to 0 in the unchoked list.
void clear_failure_pipes() {
    const std::vector<DATA_PIPE*> failed = pipes_where([](const UPLOAD_PIPE_RECORD& r) {
        const bool broken = r.pipe->state == PIPE_STATE_FAILED || r.pipe->upload_state == 3;
        const bool finished = r.kind == UPLOAD_PIPE_SHARED_FILE && r.pipe->upload_state == 2;
        return broken || finished;
    });
    for (DATA_PIPE* pipe : failed) {
        if (upm_get_pipe_type(pipe) == UPLOAD_PIPE_SHARED_FILE) close_pipe(pipe);
        else upm_remove_pipe(pipe);
    }
}

// Rescores the unchoked pipes and sorts them weakest first, the order assign_one relies on when it
// takes its victim from the front. A BitTorrent pipe past its hold at average speed gets 2 + 4 + 1
// + 4 = 11; one with an old score of 5 and no traffic gets 0 + 4 + 1 + 0 = 5 and counts as weak.
void update_unchoked_pipes_score() {
    PipeManager& m = manager();
    const u32 now = now_ms();
    const u32 total = upm_get_cur_upload_speed();
    const u32 average = m.unchoked.empty() ? 0 : total / static_cast<u32>(m.unchoked.size());
    m.weak_count = 0;
    // Each speed is read once and kept beside its record, so the sort compares fixed values even
    // if a pipe's speed changes meanwhile.
    struct Scored {
        UPLOAD_PIPE_RECORD record;
        u32 speed;
    };
    std::vector<Scored> scored;
    for (UPLOAD_PIPE_RECORD& r : m.unchoked) {
        const u32 speed = upload_speed(r.pipe);
        // A pipe keeps its 20 for the hold time, because its peer needs a moment to send requests
        // before its speed says anything.
        const bool held = r.score == UPM_UNCHOKED_SCORE && static_cast<i32>(now - r.time) < UPM_UNCHOKED_HOLD_MS;
        if (!held) {
            if (r.pipe->upload_state == 2) r.score = 0;
            else r.score = reference_score(r.score) + type_score(r.kind) + file_score(r) + speed_score(speed, average);
        }
        if (r.score < 6) m.weak_count++;
        scored.push_back(Scored{r, speed});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        if (a.record.score != b.record.score) return a.record.score < b.record.score;
        return a.speed < b.speed;
    });
    for (size_t i = 0; i < scored.size(); i++) m.unchoked[i] = scored[i].record;
}

// Rescores the waiting pipes and sorts them best first. Waiting adds a point per second without
// limit, so no pipe is outranked for good by its kind alone. A task pipe registered 3 seconds ago
// gets 0 + 4 + 1 + 3 = 8.
void update_choked_pipes_score() {
    PipeManager& m = manager();
    const u32 now = now_ms();
    for (UPLOAD_PIPE_RECORD& r : m.choked) {
        r.score = reference_score(r.score) + type_score(r.kind) + file_score(r) + time_score(r, now);
    }
    std::stable_sort(m.choked.begin(), m.choked.end(), [now](const UPLOAD_PIPE_RECORD& a, const UPLOAD_PIPE_RECORD& b) {
        if (a.score != b.score) return a.score > b.score;
        return time_score(a, now) > time_score(b, now);
    });
}

// One swap or admission; false when the assignment stops.
bool assign_one() {
    PipeManager& m = manager();
    // Both lists must have been scored and sorted in this pass: the front of the choked list is
    // the best candidate, and when even that one has 0 nothing further back can do better.
    if (m.choked.empty() || m.choked.front().score == 0) return false;
    bool have_choked_out = false;
    UPLOAD_PIPE_RECORD choked_out = {};
    // Without a free slot an unchoked pipe has to make room, and only a weak one does. With 5
    // slots taken, 2 weak pipes and 3 waiting, two swaps happen and the third call stops here.
    if (m.unchoked.size() >= m.max_unchoke_pipes) {
        if (m.weak_count == 0) return false;
        choked_out = m.unchoked.front();
        m.unchoked.erase(m.unchoked.begin());
        choke_remote(&choked_out, 1);
        m.weak_count--;
        have_choked_out = true;
    }
    UPLOAD_PIPE_RECORD first = m.choked.front();
    m.choked.erase(m.choked.begin());
    // A shared file that the file manager scores 0 while it reports itself full is not unchoked;
    // its pipe goes to the back of the queue and the pass ends.
    const bool waits_for_file =
        first.kind == UPLOAD_PIPE_SHARED_FILE && ufm_get_file_score(first.key) == 0 && ufm_is_file_full() == 1;
    const bool unchoke = !waits_for_file && first.score != 0;
    if (unchoke) {
        choke_remote(&first, 0);
        // Appended at the back, so the weak pipes stay in front and a pipe admitted in this pass
        // is not choked again by it.
        m.unchoked.push_back(first);
    } else {
        m.choked.push_back(first);
    }
    // It returns with score 0 behind the others. If it reaches the front in the same pass, the
    // check at the top ends the loop, which keeps two pipes from swapping endlessly.
    if (have_choked_out) m.choked.push_back(choked_out);
    return unchoke;
}

}  // namespace

// A P2P pipe with an interface type not named here counts as a BitTorrent sub-file, whereas
// BitTorrent and eMule pipes must carry exactly their own interface type.
i32 upm_pipe_kind_of(const DATA_PIPE* pipe) {
    if (pipe == nullptr) return UPLOAD_PIPE_NONE;
    const i32 type = pi_get_pipe_interface_type(pipe);
    switch (pipe->pipe_type) {
        case PIPE_TYPE_P2P:
            if (type == PIPE_INTERFACE_NONE) return UPLOAD_PIPE_SHARED_FILE;
            if (type == PIPE_INTERFACE_COMMON) return UPLOAD_PIPE_P2SP;
            if (type == PIPE_INTERFACE_EMULE_SUB) return UPLOAD_PIPE_EMULE_SUB;
            return UPLOAD_PIPE_BT_SUB_FILE;
        case PIPE_TYPE_BT: return type == PIPE_INTERFACE_BT ? UPLOAD_PIPE_BT : UPLOAD_PIPE_NONE;
        case PIPE_TYPE_EMULE: return type == PIPE_INTERFACE_EMULE ? UPLOAD_PIPE_EMULE : UPLOAD_PIPE_NONE;
        default: return UPLOAD_PIPE_NONE;
    }
}

// Starts from a fresh struct, so records, peak and closing mode of an earlier run are gone. The
// defaults are handed to the settings as preset values. An unchoke limit of 0 or less is ignored
// and leaves 5; a choke limit of 0 is accepted, and only negative values are ignored.
int init_upload_pipe_manager(void) {
    PipeManager& m = manager();
    m = PipeManager{};
    int value = static_cast<int>(m.max_unchoke_pipes);
    settings_get_int_item("upload_manager.max_unchoke_pipes", &value);
    if (value > 0) m.max_unchoke_pipes = static_cast<u32>(value);
    value = static_cast<int>(m.max_choke_pipes);
    settings_get_int_item("upload_manager.max_choke_pipes", &value);
    if (value >= 0) m.max_choke_pipes = static_cast<u32>(value);
    m.started = true;
    return SUCCESS;
}

int uninit_upload_pipe_manager(void) {
    manager() = PipeManager{};
    return SUCCESS;
}

int upm_add_pipe(const u8* key, DATA_PIPE* pipe, i32 kind) {
    PipeManager& m = manager();
    if (key == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (m.closing) return UPM_ERR_CLOSING;
    // A second registration keeps the first key, kind and time, so a pipe does not lose its
    // waiting time by it.
    if (find(pipe) != nullptr) return SUCCESS;
    UPLOAD_PIPE_RECORD r = {};
    r.pipe = pipe;
    memcpy(r.key, key, UPM_KEY_SIZE);
    r.kind = kind;
    // Both starting scores are below 7 and so bring no bonus from reference_score in the first
    // pass.
    r.score = kind == UPLOAD_PIPE_SHARED_FILE ? 1 : 5;
    r.time = now_ms();
    m.choked.push_back(r);
    return SUCCESS;
}

int upm_remove_pipe(DATA_PIPE* pipe) {
    PipeManager& m = manager();
    if (erase_from(m.unchoked, pipe) || erase_from(m.choked, pipe)) return SUCCESS;
    return UPM_ERR_UNKNOWN_PIPE;
}

int upm_unchoke_pipe(DATA_PIPE* pipe) {
    PipeManager& m = manager();
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (find_in(m.unchoked, pipe) != nullptr) return SUCCESS;
    UPLOAD_PIPE_RECORD* waiting = find_in(m.choked, pipe);
    if (waiting == nullptr) return UPM_ERR_UNKNOWN_PIPE;
    if (m.closing || m.unchoked.size() >= m.max_unchoke_pipes) return 1;
    // Copied out first, since `waiting` points into the list that the erase shifts. The record
    // joins the unchoked list before the protocol call, so the pipe already counts as unchoked
    // while that call runs.
    UPLOAD_PIPE_RECORD r = *waiting;
    erase_from(m.choked, pipe);
    m.unchoked.push_back(r);
    const ULM_PIPE_HOOKS* hooks = ulm_pipe_hooks(pipe->pipe_type);
    const int ret = hooks != nullptr && hooks->choke_remote != nullptr ? hooks->choke_remote(pipe, 0) : SUCCESS;
    // The protocol call may have ended the pipe, which unregisters it.
    UPLOAD_PIPE_RECORD* kept = find_in(m.unchoked, pipe);
    if (kept != nullptr) {
        kept->score = UPM_UNCHOKED_SCORE;
        kept->time = now_ms();
    }
    return ret;
}

// The limit is on the sum, 5 + 50 = 55 by default, not on each list: 55 choked pipes with none
// unchoked are full too. upm_add_pipe does not check it, so callers ask here first.
int upm_is_pipe_full(void) {
    const PipeManager& m = manager();
    return m.unchoked.size() + m.choked.size() >= m.max_unchoke_pipes + m.max_choke_pipes ? 1 : 0;
}

u32 upm_pipe_count(void) { return static_cast<u32>(manager().unchoked.size() + manager().choked.size()); }

int upm_is_pipe_registered(DATA_PIPE* pipe) { return pipe != nullptr && find(pipe) != nullptr ? 1 : 0; }

int upm_is_pipe_unchoked(DATA_PIPE* pipe) {
    return pipe != nullptr && find_in(manager().unchoked, pipe) != nullptr ? 1 : 0;
}

i32 upm_get_pipe_type(DATA_PIPE* pipe) {
    const UPLOAD_PIPE_RECORD* r = pipe != nullptr ? find(pipe) : nullptr;
    return r != nullptr ? r->kind : UPLOAD_PIPE_NONE;
}

const u8* upm_get_gcid(DATA_PIPE* pipe) {
    const UPLOAD_PIPE_RECORD* r = pipe != nullptr ? find(pipe) : nullptr;
    return r != nullptr ? r->key : nullptr;
}

u32 upm_get_pipe_score(DATA_PIPE* pipe) {
    const UPLOAD_PIPE_RECORD* r = pipe != nullptr ? find(pipe) : nullptr;
    return r != nullptr ? r->score : 0;
}

// Pipes of running tasks stay even when their key equals the GCID, because the kind must match as
// well.
void upm_del_pipes(const u8* gcid) {
    if (gcid == nullptr) return;
    const std::vector<DATA_PIPE*> pipes = pipes_where([gcid](const UPLOAD_PIPE_RECORD& r) {
        return r.kind == UPLOAD_PIPE_SHARED_FILE && r.pipe->pipe_type == PIPE_TYPE_P2P &&
               memcmp(r.key, gcid, UPM_KEY_SIZE) == 0;
    });
    for (DATA_PIPE* pipe : pipes) close_pipe(pipe);
}

void upm_notify_have_block(const u8* gcid) {
    if (gcid == nullptr) return;
    const std::vector<DATA_PIPE*> pipes = pipes_where([gcid](const UPLOAD_PIPE_RECORD& r) {
        return (r.kind == UPLOAD_PIPE_P2SP || r.kind == UPLOAD_PIPE_BT_SUB_FILE) && memcmp(r.key, gcid, UPM_KEY_SIZE) == 0 &&
               r.pipe->state != PIPE_STATE_FAILED && r.pipe->upload_state != 3;
    });
    for (DATA_PIPE* pipe : pipes) {
        const ULM_PIPE_HOOKS* hooks = ulm_pipe_hooks(pipe->pipe_type);
        if (hooks != nullptr && hooks->notify_range_checked != nullptr) hooks->notify_range_checked(pipe);
    }
}

void upm_close_upload_pipes(void) {
    // Set before any pipe is closed, so a registration made in the course of the closing is
    // already refused.
    manager().closing = true;
    // A task's P2P pipe belongs to its connect manager, which frees it later: closing it here would
    // leave the manager a freed pipe. Like the policy's turn-off, it is only unregistered.
    upm_close_pure_upload_pipes();
}

void upm_close_pure_upload_pipes(void) {
    const std::vector<DATA_PIPE*> pipes = pipes_where([](const UPLOAD_PIPE_RECORD&) { return true; });
    for (DATA_PIPE* pipe : pipes) {
        if (pipe->pipe_type == PIPE_TYPE_P2P && upm_get_pipe_type(pipe) == UPLOAD_PIPE_SHARED_FILE) close_pipe(pipe);
        else upm_remove_pipe(pipe);
    }
}

// The peak is raised only here, so it reflects the moments at which someone asked for the sum; the
// scoring pass and upm_get_average_speed do so too.
u32 upm_get_cur_upload_speed(void) {
    PipeManager& m = manager();
    u32 total = 0;
    for (const UPLOAD_PIPE_RECORD& r : m.unchoked) total += upload_speed(r.pipe);
    if (total > m.peak_speed) m.peak_speed = total;
    return total;
}

u32 upm_get_max_upload_speed(void) { return manager().peak_speed; }

u32 upm_get_average_speed(void) {
    const u32 total = upm_get_cur_upload_speed();
    const size_t count = manager().unchoked.size();
    return count == 0 ? 0 : total / static_cast<u32>(count);
}

void upm_update_pipe_info(UPLOAD_PIPE_INFO_ARRAY* out) {
    if (out == nullptr) return;
    memset(out, 0, sizeof(*out));
    for (const UPLOAD_PIPE_RECORD& r : manager().unchoked) {
        if (out->count >= UPLOAD_PIPE_INFO_ARRAY_SIZE) break;
        UPLOAD_PIPE_INFO& info = out->pipes[out->count++];
        // An eMule entry stays zeroed apart from its score.
        if (r.pipe->pipe_type != PIPE_TYPE_EMULE) pk_pipe_get_peer_pipe_info(r.pipe, &info);
        info.upload_score = r.score;
    }
}

// Broken pipes go first, so they are not scored and their slots can be given away in the same
// pass. With nobody waiting there is nothing to swap, and the unchoked pipes keep their old scores
// and order.
void upm_scheduler(void) {
    clear_failure_pipes();
    if (manager().choked.empty()) return;
    update_unchoked_pipes_score();
    update_choked_pipes_score();
    while (assign_one()) {
    }
}
