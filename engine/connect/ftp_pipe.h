// FTP_PIPE: the connection pair that downloads assigned ranges from an FTP_RESOURCE. A control
// connection logs in and sends commands; a passive data connection carries one transfer, which
// starts at a unit boundary (REST, RETR) and streams on while the assigned units follow each other.
// A jump ends the transfer (ABOR, or QUIT and a new log-in on a server without ABOR) and starts
// another on the same session; the owner is asked for work before a transfer is ended, so a range
// that follows on keeps it. A session the server ends between transfers (421, a close, an idle
// time-out) is logged in to again, once until data comes again. The connect manager creates, opens and closes it through the FTP pipe kind; the
// dispatcher's ranges reach it through the pipe function table; received data goes to the owner
// through the pipe interface (pi_get_data_buffer, pi_put_data, pi_get_file_size, pi_set_file_size,
// pi_notify_dispatch_data_finish). Engine thread only; all I/O through the engine's socket API on
// the speed-limited path.
//
// The data connection goes to the address the control connection reached, with the port of the
// 227 reply: a server cannot steer the box to another host.
#pragma once

#include "async/socket_proxy.h"
#include "engine/connect/data_pipe.h"
#include "engine/connect/ftp_reply.h"
#include "engine/connect/ftp_resource.h"
#include "platform/speed_calculator.h"
#include "platform/types.h"

struct PIPE_INTERFACE;

enum {
    FTP_PIPE_POOL_COUNT = 32,
    FTP_REPLY_BUFFER_SIZE = 4096,
    FTP_COMMAND_BUFFER_MIN = 64,
    FTP_SIZE_RETRY_MS = 1000,      // the owner refused the size for now: offer it again after this
    FTP_MAX_RECEIVE_UNITS = 5,     // the largest receive buffer the owners hand out, in units
};

// The built-in anonymous password, an address of the reserved ".invalid" domain (the setting
// "ftp_data_pipe.anonymous_password" replaces it).
#define FTP_ANONYMOUS_PASSWORD_DEFAULT "anonymous@kxmbox.invalid"

// Control connection states.
enum FTP_PIPE_STATE {
    FTP_STATE_FAILED = -1,
    FTP_STATE_IDLE = 0,
    FTP_STATE_CONNECTING = 2,
    FTP_STATE_READY = 3,            // logged in, features known
    FTP_STATE_COMMAND_SENT = 4,
    FTP_STATE_WAITING_REPLY = 5,
    FTP_STATE_RANGES_SWITCHED = 6,  // the transfer is to end for a range elsewhere
    FTP_STATE_TRANSFERRING = 7,
    FTP_STATE_IDLE_KEPT = 8,        // idle after a transfer, the connection kept
    FTP_STATE_CLOSING = 9,          // the control connection is being closed
};

// Data connection states.
enum FTP_DATA_STATE {
    FTP_DATA_FAILED = -1,
    FTP_DATA_NONE = 0,
    FTP_DATA_CONNECTING = 2,
    FTP_DATA_RECEIVING = 5,
    FTP_DATA_SWITCH = 6,    // the transfer must be aborted: the next range starts elsewhere
    FTP_DATA_FINISHED = 8,  // the assignment is done: the transfer must be ended
    FTP_DATA_CLOSING = 9,
};

// The commands, by the code kept in last_command.
enum FTP_COMMAND {
    FTP_CMD_NONE = 0,
    FTP_CMD_USER = 1,
    FTP_CMD_PASS = 2,
    FTP_CMD_FEAT = 3,
    FTP_CMD_CWD = 4,
    FTP_CMD_TYPE = 5,
    FTP_CMD_MDTM = 6,
    FTP_CMD_SIZE = 7,
    FTP_CMD_PASV = 8,
    FTP_CMD_REST = 9,
    FTP_CMD_RETR = 10,
    FTP_CMD_ABOR = 11,
    FTP_CMD_QUIT = 12,
};

// Byte counts of one transfer are u64: a file and a transfer pass 4 GiB.
typedef struct FTP_PIPE {
    DATA_PIPE head;            // type 203; is_keep_connection 1 means ABOR is usable
    FTP_RESOURCE* resource;    // borrowed from the connect manager
    char* reply_buffer;        // FTP_REPLY_BUFFER_SIZE bytes from the first connect on, doubled for long replies
    u32 reply_buffer_size;
    u32 reply_bytes;           // received and not yet consumed
    u32 reply_code;            // of the reply being handled
    char* reply_text;          // its text (heap), null when none
    u8* data_buffer;           // receive buffer granted by the owner
    u32 granted;               // its length as granted
    u32 filled;
    u32 wanted;                // bytes it is to hold before it is handed over
    u32 buffer_index;          // first unit of the buffer
    u32 buffer_units;
    u64 expected;              // bytes this transfer is to deliver for the current download range
    u64 received;              // of them
    SOCKET_PROXY_SOCKET data_socket;
    i32 data_state;            // FTP_DATA_STATE
    u32 data_connected;
    char data_host[FTP_PASV_HOST_SIZE];  // as the 227 reply named it (not used to connect)
    u32 data_port;
    i32 state;                 // FTP_PIPE_STATE
    SOCKET_PROXY_SOCKET control_socket;
    i32 last_error;
    u32 buffer_timer;          // buffer retry timer id, 0 when none
    u32 size_timer;            // set-file-size retry timer id, 0 when none
    u32 ranges_changed;        // the assignment changed and must be requested
    u32 waiting_for_buffer;
    u32 closing;
    u32 connected;             // control connection up
    u32 waiting_for_size;
    u32 last_command;          // FTP_COMMAND
    char* command_buffer;      // at least FTP_COMMAND_BUFFER_MIN bytes, grown as needed
    u32 command_buffer_size;
    SPEED_CALCULATOR speed;
    u32 receive_units;         // ftp_data_pipe.receive_ranges_number (5): units per transfer step
    u32 variant_in_progress;   // spelling used by the CWD or RETR in flight
    u32 next_variant;          // the next CWD or RETR uses the next spelling
    // Beyond the common fields:
    SOCKET_ADDRESS control_peer;       // where the control connection went: the data goes there too
    u32 transfer_reply_pending;        // a RETR's final reply is still to come
    u32 data_ended;                    // the server ended the data of a transfer of unknown size
    u32 control_ops;                   // socket operations outstanding on each connection
    u32 data_ops;
    u32 control_closing;
    u32 timers_cancelled;              // close asked the timers to end
    u32 callback_depth;                // completions of this pipe running now
    u32 destroy_pending;               // closed inside a completion: freed when it has unwound
    u32 relogin_without_data;          // the server ended the session and no data came since
    struct PIPE_INTERFACE* release_interface;  // close detached it; kept to give back a held buffer
    struct FTP_PIPE* live_prev;  // the chain of every pipe not yet destroyed
    struct FTP_PIPE* live_next;
} FTP_PIPE;

// Engine start-up (the FTP pipe's place in the module order): the resource and pipe pools (a
// failed second one undoes the first), the anonymous password setting, the FTP resource kind (103)
// and the FTP pipe kind (203). 0 or the first error. The stop removes both kinds and the pools; 0.
int init_ftp_pipe_module(void);
int uninit_ftp_pipe_module(void);
// After the engine loop has ended: frees the pipes still closing, whose cancelled socket operations
// can no longer call back, with their sockets. 0.
int ftp_pipe_force_close(void);

// A new pipe for the data side owner on resource into *pipe, not yet open; the caller attaches the
// interface. FTP_ERR_PIPE_EXISTS (10242) when *pipe is set, FTP_ERR_NOT_FTP_RESOURCE (10245),
// FTP_ERR_NO_OWNER (10244), FTP_ERR_NO_HOST (10246) for a URL without host, ERR_OUT_OF_MEMORY.
// The receive units come from ftp_data_pipe.receive_ranges_number (default and most 5, the largest
// buffer an owner hands out; at least 1).
int ftp_pipe_create(void* owner, FTP_RESOURCE* resource, FTP_PIPE** pipe);
// Connects the control connection by host name. FTP_ERR_NOT_FTP_PIPE (10243), FTP_ERR_CLOSING
// (10248), FTP_ERR_WRONG_STATE (10250) unless the DATA_PIPE state is idle or downloading, the
// state 0, 6 or 8 and the control connection down. A failure to start the connect ends the pipe
// (failure exit) and is returned.
int ftp_pipe_open(FTP_PIPE* pipe);
// Replaces the assignment by range (pipe space). 10243, 10248, FTP_ERR_NO_RANGE (10251) for an
// empty range, FTP_ERR_FAILED_PIPE (10249), FTP_ERR_RANGE_NOT_SUPPORTED (10273) when the pipe cannot
// resume and the range does not start at 0. A pipe that is logged in and waiting asks for it at
// once: CWD when ready, PASV when idle after a transfer on a connection it keeps; an idle pipe
// without connection opens, one whose server has no ABOR logs in again. A failure there ends the
// pipe and is returned.
int ftp_pipe_change_ranges(FTP_PIPE* pipe, const RANGE* range);
// Ends the pipe: nothing more reaches the owner, both connections and every timer are ended, and
// the record frees itself once the last outstanding operation is back. The caller must not touch
// the pipe afterwards. A receive buffer held at that moment goes back through the interface the
// pipe had, once its read is back. 0; 10243; FTP_ERR_WRONG_STATE (10250) for a second close.
int ftp_pipe_close(FTP_PIPE* pipe);
// Refreshes the head's speed from the pipe's meter and returns it (0 for a null or other pipe).
u32 ftp_pipe_get_speed(FTP_PIPE* pipe);
// The wait before a refused receive buffer is asked for again, by the current speed: 10 ms above
// 1000000 bytes per second (a fast stream would stall for megabytes), 50 ms above 100000, 100 ms
// above 50000, 300 ms below 20001, else 200 ms.
u32 ftp_pipe_get_buffer_wait_timeout(FTP_PIPE* pipe);

// FTP pipes not yet freed (created and neither destroyed at close nor self-freed yet).
u32 ftp_pipe_live_count(void);
