// The numbered JSON command set: a request {"<number>":[arguments]} runs one of 48 commands and
// gets a JSON array back, [0, fields...] or [code]. Here are the dispatcher and its command table,
// command 16 that runs several requests in one, the size rule every reply follows, and the
// readers of positional arguments that every command uses. The local command port is the only
// caller; manager thread only, no state between calls.
//
// Size rule: a reply whose text and terminator do not fit the caller's buffer is not written; the
// command writes the needed size (text length + 1) into the size word and answers 105476, and the
// caller may run the whole request again with a buffer of that size.
#pragma once

#include "manager/local/mc_json.h"
#include "platform/errors.h"
#include "platform/types.h"

enum {
    MC_COMMAND_COUNT = 48,
    MC_COMBINE_COMMAND = 16,
    MC_RESULT_TEXT_SIZE = 16,  // holds "[%d]" of any int
};

// A command: reads its arguments from the array `args`, writes its reply text into reply (the
// size word holds the buffer's size) and answers 0, or 105476 with the needed size.
typedef int (*MC_JSON_HANDLER)(MC_JSON* args, char* reply, u32* size);

// Runs the request text. 0 when a command wrote its reply (which may be an error reply such as
// [105477]); 105476 with the needed size; and without writing anything: 105475 for text that does
// not parse, -1 when it is not an object with a member, 105474 for a number outside 0..47 or a
// command not built yet. The first member's name is read as C's strtol reads it ("037" is 37, a
// name without leading digits is 0); further members are ignored.
int mc_json_call_v2(const char* request, char* reply, u32* size);
// Runs command `number` (a decimal text, read as above) on an already parsed argument value: a
// value that is not an array gets the reply [105477]. The command's result, or 105474.
int mc_call_json_func(const char* number, MC_JSON* args, char* reply, u32* size);
// The handler of a command number, null when there is none (yet).
MC_JSON_HANDLER mc_command_handler(i32 number);

// Command 16: every element of args is a whole request; the reply is "[0", then ", " and each
// request's reply text in order, then "]". A request that is not an object with a member makes the
// whole reply [-1], a number outside the table [105474]. When the replies outgrow the buffer the
// remaining requests still run, with no room, so that the sizes they ask for add up; the needed
// size is 2 + the sum over the requests of 2 + the reply length (or the size asked) + 2.
int mc_combine_call(MC_JSON* args, char* reply, u32* size);

// The reply conventions. mc_return_json_obj serialises the array (which it releases in every
// case) and writes it under the size rule, zero-padding the rest of the buffer; mc_return_json_result
// does the same for the text "[code]".
int mc_return_json_obj(MC_JSON* array, char* reply, u32* size);
int mc_return_json_result(int code, char* reply, u32* size);
// A new reply array holding its leading 0. 0 or 105475.
int mc_reply_array(MC_JSON** out);

// A reply array being built, its leading 0 first: the fields are appended while every addition succeeds, then written
// with the size rule (or [105475] when json-c failed).
class McReply {
public:
    McReply() { ret_ = mc_reply_array(&array_); }
    ~McReply() { mc_json_release(array_); }
    McReply(const McReply&) = delete;
    McReply& operator=(const McReply&) = delete;

    MC_JSON* array() const { return array_; }
    // The first failure so far (0 while every addition succeeded); callers that add nested
    // arrays of their own record theirs here.
    int& status() { return ret_; }
    // A new array appended to the reply (or to parent); null once something failed.
    MC_JSON* add_array(MC_JSON* parent = nullptr) {
        MC_JSON* child = nullptr;
        if (ret_ == SUCCESS) ret_ = mc_json_object_new_array(&child);
        if (ret_ == SUCCESS) ret_ = mc_json_array_add(parent != nullptr ? parent : array_, child);
        return ret_ == SUCCESS ? child : nullptr;
    }
    McReply& add(i32 value) {
        if (ret_ == SUCCESS) ret_ = mc_json_array_add_int(array_, value);
        return *this;
    }
    McReply& add(const char* text) {
        if (ret_ == SUCCESS) ret_ = mc_json_array_add_string(array_, text);
        return *this;
    }
    McReply& add_u64(u64 value) {
        if (ret_ == SUCCESS) ret_ = mc_json_array_add_int64(array_, value);
        return *this;
    }
    // A nested array of two ints.
    McReply& add_pair(i32 first, i32 second) {
        MC_JSON* pair = nullptr;
        if (ret_ == SUCCESS) ret_ = mc_json_object_new_array(&pair);
        if (ret_ == SUCCESS) ret_ = mc_json_array_add_int(pair, first);
        if (ret_ == SUCCESS) ret_ = mc_json_array_add_int(pair, second);
        if (ret_ == SUCCESS) {
            ret_ = mc_json_array_add(array_, pair);
        } else {
            mc_json_release(pair);
        }
        return *this;
    }
    int write(char* reply, u32* size) {
        if (ret_ != SUCCESS) return mc_return_json_result(ret_, reply, size);
        MC_JSON* array = array_;
        array_ = nullptr;
        return mc_return_json_obj(array, reply, size);
    }

private:
    MC_JSON* array_ = nullptr;
    int ret_ = SUCCESS;
};

// Argument readers. Each answers 0, or 105477 when element `index` is missing or of another type,
// and never writes *out then.
// A JSON int (not a double), as 32 bits.
int mc_arg_int(MC_JSON* args, u32 index, i32* out);
// A JSON string, owned by args; 105477 also for one holding a "\u0000".
int mc_arg_string(MC_JSON* args, u32 index, const char** out);
// Percent-decodes text into out (size bytes): 0, or 105477 when the decoded text and its terminator
// do not fit or a %00 decodes to a NUL (out emptied).
int mc_decode_text(const char* text, char* out, u32 size);
// A JSON string (mc_arg_string) percent-decoded into out (mc_decode_text).
int mc_arg_decoded_text(MC_JSON* args, u32 index, char* out, u32 size);
// A client's file name: decoded as above; 105477 also for a name holding '/' or '\\' and for "."
// and "..", which would leave the folder the name is meant for.
int mc_arg_file_name(MC_JSON* args, u32 index, char* out, u32 size);
// A path: decoded as above, then mapped and confined (mc_resolve_path), so out must hold
// MX_DISK_PATH_ROOM bytes.
int mc_arg_path(MC_JSON* args, u32 index, char* out, u32 size);
// mx_resolve_path with the command sets' code: 0, or 105477 for any path it refuses (emptied).
int mc_resolve_path(char* path, u32 size);
