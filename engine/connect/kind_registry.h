// One registry shape for the per-type kind tables of pipes and sources: a copy of each kind's
// table, indexed by its type number. Engine thread only; zero-initialised storage, no constructor.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

template <typename Ops, i32 First, i32 Last>
struct KindRegistry {
    Ops kinds[Last - First + 1];
    bool registered[Last - First + 1];

    static bool in_range(i32 type) { return type >= First && type <= Last; }

    // A copy of ops for the type, null removes it; ERR_INVALID_ARGUMENT outside First..Last.
    int set(i32 type, const Ops* ops) {
        if (!in_range(type)) return ERR_INVALID_ARGUMENT;
        u32 i = static_cast<u32>(type - First);
        kinds[i] = ops != nullptr ? *ops : Ops{};
        registered[i] = ops != nullptr;
        return SUCCESS;
    }
    // Null when none is registered or the type is out of range.
    const Ops* get(i32 type) const {
        if (!in_range(type)) return nullptr;
        u32 i = static_cast<u32>(type - First);
        return registered[i] ? &kinds[i] : nullptr;
    }
    // One slot of the type's kind, null when the kind or the slot is missing.
    template <typename Slot>
    Slot slot(i32 type, Slot Ops::*member) const {
        const Ops* kind = get(type);
        return kind == nullptr ? nullptr : kind->*member;
    }
};
