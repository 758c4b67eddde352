// The body side of the HTTP pipe: the byte range of each request, the current download range, the
// checks of an answer against the file size, receive buffers and reads, the body bytes that came
// with the head, and the hand-over of whole units to the owner with the range logic that decides
// whether the answer goes on, the next request follows on the same connection, or the pipe
// reconnects. Steps of http_pipe.cpp, run inside the pipe's callbacks on the engine thread.
//
// Every step returns 0 or an error that the caller sends through the pipe's failure exit. Byte
// positions are u64: a unit index times 16384 passes 4 GiB.
#pragma once

#include "engine/connect/http_pipe.h"
#include "platform/types.h"

// The byte range of the next request from the head of the assigned list, and the bookkeeping that
// goes with it: expected and received of the answer, the request's start and end, the current
// download range (the head's first units, at most the receive-ranges setting). A long head is asked
// for in parts, half of what is left at a time but at least http_pipe_request_floor units, so that
// the dispatcher can hand the rest to another pipe without cutting the request (the head's end, when
// asked for, is the pipe's requested_end). 9228 when nothing is assigned or the head starts at or
// past the known end of the file.
int http_pipe_get_request_range(HTTP_PIPE* pipe, u64* start, u64* end);
// The smallest part of a long assignment a request asks for: HTTP_PIPE_REQUEST_FLOOR_UNITS, or a
// 64th of the file when that is more (a large file is asked for in a bounded number of requests).
u32 http_pipe_request_floor(u64 file_size);
// The next current download range after a delivery; when the whole assignment head fits, a server
// with range support tells the owner the pipe is about to finish (so that it assigns more while data
// still flows). 9228 for a head past the known end of the file.
int http_pipe_get_down_range(HTTP_PIPE* pipe);
// The file size the pipe works with: the resource's server size when known, else the owner's.
u64 http_pipe_get_file_size(HTTP_PIPE* pipe);
// A file size learned from the answer: checked against the resource and the owner, then offered to
// the owner; a refusal 6160 waits for the size retry timer. 9247 for a size that cannot be this
// file's (the resource then is dead).
int http_pipe_set_file_size(HTTP_PIPE* pipe, u64 size);
// The size retry timer fired: the size is offered again; once it is taken the caller's next step
// reads on (or asks the owner for work).
int http_pipe_size_retry(HTTP_PIPE* pipe);
// 1 when the pipe expects a binary file (the owner's file type, else the answer's content type or
// the URLs' suffixes).
int http_pipe_is_binary_file(HTTP_PIPE* pipe);

// A 200 or 206 answer was taken: its early bytes are kept (a chunked body gets its decoder), its
// length and range checked against the request and the file size. The body starts with the next
// step (http_pipe_continue_reading), unless the size must wait. A request from a later unit
// answered without Content-Range and with nothing to place the body by (no length, or no known file
// size) is a range the server ignored: 9250.
int http_pipe_take_answer_body(HTTP_PIPE* pipe);
// Reading on in state 5: the next head read; or the bytes that wait (the early bytes, spilled chunk
// bytes) moved into a data buffer and handed over when it is full; then the next body read (a
// chunk-size line, chunk data or plain body). A connection the server closed is not read from:
// http_pipe_connection_lost decides.
int http_pipe_continue_reading(HTTP_PIPE* pipe);
// A body read completed with `bytes` (peer_closed: the server closed the connection): counted,
// decoded, and handed over when the buffer is full or the answer ended.
int http_pipe_body_bytes(HTTP_PIPE* pipe, u32 bytes, bool peer_closed);
// For a server without range support, which always sends from byte 0: the head of the assigned
// list is made to start at unit 0 before a new request.
void http_pipe_correct_uncomplete_head_range_for_not_support_range(HTTP_PIPE* pipe);
// The can-download ranges of a relation resource from its block map: the whole units inside each
// block's span of the task's file; a block that starts where the previous block's units end starts
// one unit later, so that no run of units crosses from one block into the next (a request is mapped
// into the larger file by its start alone). 0; -1 when a block starts before the previous one ends.
int http_relation_pipe_add_range(HTTP_PIPE* pipe);
// A small HTTP pipe that fails hands over the body bytes its buffer holds (for the current unit),
// unless a read still writes into the buffer. 0; HTTP_ERR_BODY_TOO_LARGE (9239) when only early
// bytes (not yet in a buffer) exist; HTTP_ERR_NO_DATA_BUFFER when nothing is held.
int http_pipe_force_put_data(HTTP_PIPE* pipe);
// Forgets the current answer's body: the data buffer goes back to the owner (pi_free_data_buffer)
// and the chunk decoder is freed. The expected length survives when keep_expected is set.
void http_pipe_reset_response_data(HTTP_PIPE* pipe, bool keep_expected);
