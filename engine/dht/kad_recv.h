// The packet handler of the KAD socket: every datagram that reaches the KAD node's UDP port, from
// anyone. Queries are answered (hello, node query) or taken in (KAD1 bootstrap), answers feed the
// routing table and the lookups, source answers go to the search that asked for them. Every field
// is read through a bounded cursor inside the datagram; a node answer or a source answer is taken
// only from a node the waiting lookup or search has sent its query to, and only for the target it
// searches. Engine thread only; the socket handler calls it with its receive buffer.
#pragma once

#include "platform/types.h"

// Handles one datagram from ip:port (network / host order); the buffer is read in place and not
// kept. 0 when handled or ignored (protocols 0xC5 and 0xF1, opcodes the node does not serve);
// 19458 for a datagram under 2 bytes, another protocol byte, a node query asking for no contacts
// or more than dk_setting._kad_bucket_k or addressed to another id, and an answer nobody asked
// this node for; 19457 when the own id is not 16 bytes; a packed datagram (0xE5) gives the
// inflater's error, 19463 without one; a field cut short gives the cursor's 1424 (the contacts
// and sources before it are handled; a node answer cut inside a contact is dropped whole); a tag
// that cannot be read ends a source answer with the codec's error.
int kad_recv_handle_recv_packet(u32 ip, u16 port, char* buffer, u32 length);
