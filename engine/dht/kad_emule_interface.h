// What the KAD node needs of the eMule subsystem, which sits on the floor above it: the eMule tag
// codec for the tag lists of source answers and source publications, and the TCP port the box
// takes eMule peers on. The eMule module fills the table at its start and empties it at its stop;
// while it is empty, source answers are not read and the own details carry TCP port 0. Tag lists
// stay opaque here (EMULE_TAG_LIST, engine/emule/emule_tag.h). Engine thread only.
#pragma once

#include "platform/types.h"

struct EMULE_TAG_LIST;

typedef struct KAD_EMULE_INTERFACE {
    // A new empty list that writes its count in one byte. 0 or the allocator's error.
    int (*tag_list_create)(struct EMULE_TAG_LIST** out);
    // Destroys the list's tags and frees the list; null is fine.
    int (*tag_list_destroy)(struct EMULE_TAG_LIST* list);
    // Reads one tag at the cursor into the list; a tag whose name the list holds already is
    // destroyed (0). The read's error otherwise (1424 short, -1 a name over 5 bytes or an unknown
    // type, 1025), nothing kept of that tag.
    int (*tag_list_read_tag)(struct EMULE_TAG_LIST* list, char** cursor, i32* remaining);
    // Adds a numeric tag with a one-byte name (the published tag id). 0, or the error of the tag's
    // creation or of the add (1274 for a name there already), the tag destroyed.
    int (*tag_list_add_u8)(struct EMULE_TAG_LIST* list, u8 name, u8 value);
    int (*tag_list_add_u16)(struct EMULE_TAG_LIST* list, u8 name, u16 value);
    int (*tag_list_add_u32)(struct EMULE_TAG_LIST* list, u8 name, u32 value);
    int (*tag_list_add_u64)(struct EMULE_TAG_LIST* list, u8 name, u64 value);
    // Writes the count and every tag in name order. 0, or 1424 short of room, -1 another failure.
    int (*tag_list_write)(struct EMULE_TAG_LIST* list, char** cursor, i32* remaining);
    // The port the eMule acceptor bound (host order), 0 without one.
    u16 (*local_tcp_port)(void);
} KAD_EMULE_INTERFACE;

// Keeps a copy of the table (null empties it). 0.
int kad_set_emule_interface(const KAD_EMULE_INTERFACE* table);
// The table, null while it is empty (any slot missing).
const KAD_EMULE_INTERFACE* kad_get_emule_interface(void);
// The eMule acceptor's port through the table; 0 while it is empty.
u16 kad_local_tcp_port(void);
