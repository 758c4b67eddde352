// Task store over SQLite 3: the store registry and id translation, opening (with the damaged-file
// rule), the 36 prepared statements, transactions, and whole-row reads and writes. Manager thread
// only. Every value reaches SQL through positional binding with explicit lengths; binary columns
// are read with their byte counts, ids as 64-bit.
#include "manager/core/task_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manager/core/task_list_errors.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// The values index both kStatements and the stmt array of a store. A new entry needs its SQL text
// at the same position in kStatements, and STMT_COUNT must stay last because it sizes both.
enum STMT {
    STMT_GET_TOTAL_TASK_NUM = 0,
    STMT_GET_RUNNING_TASKS,
    STMT_BEGIN_TRANSACTION,
    STMT_END_TRANSACTION,
    STMT_ROLLBACK_TRANSACTION,
    STMT_INSERT_RUNNING_TASK,
    STMT_UPDATE_RUNNING_TASK,
    STMT_GET_ORDER_LIST,
    STMT_INSERT_ORDER_LIST,
    STMT_UPDATE_ORDER_LIST,
    STMT_INSERT_TASK_INFO,
    STMT_UPDATE_TASK_INFO,
    STMT_INSERT_TASK_INFO_EXT,
    STMT_DELETE_TASK_INFO,
    STMT_GET_TASK_INFO,
    STMT_UPDATE_TASK_TCID,
    STMT_UPDATE_TASK_GCID,
    STMT_UPDATE_TASK_PATH,
    STMT_UPDATE_TASK_NAME,
    STMT_GET_TASK_PATH,
    STMT_GET_TASK_NAME,
    STMT_GET_TASK_URL,
    STMT_GET_TASK_REF_URL,
    STMT_GET_TASK_TCID,
    STMT_GET_TASK_GCID,
    STMT_GET_TASK_USER_DATA,
    STMT_UPDATE_TASK_USER_DATA,
    STMT_GET_SEED_PATH,
    STMT_UPDATE_SEED_PATH,
    STMT_GET_BT_NEED_DL_INDEX_ARRAY,
    STMT_GET_BT_SUB_FILE,
    STMT_UPDATE_BT_SUB_FILE,
    STMT_INSERT_BT_SUB_FILE,
    STMT_DELETE_BT_SUB_FILE,
    STMT_DELETE_TASK_ALL_BT_SUB_FILE,
    STMT_UPDATE_BT_MAGNET_TASK_INFO,
    STMT_COUNT,
};

// The name serves the log lines about a statement that could not be prepared or finalized; SQLite
// itself sees just the SQL.
struct StatementText {
    const char* name;
    const char* sql;
};

// Prepared in this order at every open and after every reset.
const StatementText kStatements[STMT_COUNT] = {
    {"g_sql_get_total_task_num", "select count(*) from task_info"},
    {"g_sql_get_running_tasks", "select * from running_task where rowid=1"},
    {"g_sql_begin_transaction", "begin transaction"},
    {"g_sql_end_transaction", "end transaction"},
    {"g_sql_rollback_transaction", "rollback transaction"},
    {"g_sql_insert_running_task", "insert into running_task(task_ids) values($task_ids)"},
    {"g_sql_update_running_task", "update running_task set task_ids=$task_ids where rowid=1"},
    {"g_sql_get_order_list", "select * from dling_order_list where rowid=1"},
    {"g_sql_insert_order_list", "insert into dling_order_list(task_ids) values($task_ids)"},
    {"g_sql_update_order_list", "update dling_order_list set task_ids=$task_ids where rowid=1"},
    {"g_sql_insert_task_info",
     "insert into task_info(task_id,is_vod,is_remote,type,state,is_deleted,have_name,check_data,have_tcid,"
     "have_ref_url,have_user_data,full_info,correct_filename,file_size,download_data_size,eigenvalue,need_dl_num,"
     "seed_path_len,file_name_len,file_path_len,user_data_len,total_file_num,file_name_eigenvalue,groupid,"
     "group_name,group_type,productid,subid,green_channel_dld,channel_open_state,created_file_size,"
     "nimbo_server_taskid,start_time,finish_time,fail_code) values($task_id,$is_vod,$is_remote,$type,$state,"
     "$is_deleted,$have_name,$check_data,$have_tcid,$have_ref_url,$have_user_data,$full_info,$correct_filename,"
     "$file_size,$download_data_size,$eigenvalue,$need_dl_num,$seed_path_len,$file_name_len,$file_path_len,"
     "$user_data_len,$total_file_num,$file_name_eigenvalue,$groupid,$group_name,$group_type,$productid,$subid,"
     "$green_channel_dld,$channel_open_state,$created_file_size,$nimbo_server_taskid,$start_time,$finish_time,"
     "$fail_code)"},
    {"g_sql_update_task_info",
     "update task_info set state=$state,is_deleted=$is_deleted,have_name=$have_name,check_data=$check_data,"
     "have_tcid=$have_tcid,have_user_data=$have_user_data,correct_filename=$correct_filename,file_size=$file_size,"
     "download_data_size=$download_data_size,eigenvalue=$eigenvalue,need_dl_num=$need_dl_num,"
     "seed_path_len=$seed_path_len,file_name_len=$file_name_len,file_path_len=$file_path_len,"
     "user_data_len=$user_data_len,total_file_num=$total_file_num,file_name_eigenvalue=$file_name_eigenvalue,"
     "green_channel_dld=$green_channel_dld,channel_open_state=$channel_open_state,"
     "created_file_size=$created_file_size,nimbo_server_taskid=$nimbo_server_taskid,start_time=$start_time,"
     "finish_time=$finish_time,fail_code=$fail_code where task_id=$task_id"},
    {"g_sql_insert_task_info_ext",
     "insert or replace into task_info_ext(task_id,url,ref_url,file_name,file_path,tcid,user_data,seed_path,gcid) "
     "values($task_id,$url,$ref_url,$file_name,$file_path,$tcid,$user_data,$seed_path,$gcid)"},
    {"g_sql_delete_task_info", "delete from task_info where task_id=$taskid"},
    {"g_sql_get_task_info", "select * from task_info"},
    {"g_sql_update_task_tcid", "update task_info_ext set tcid=$tcid where task_id=$task_id"},
    {"g_sql_update_task_gcid", "update task_info_ext set gcid=$gcid where task_id=$task_id"},
    {"g_sql_update_task_path", "update task_info_ext set file_path=$file_path where task_id=$task_id"},
    {"g_sql_update_task_name", "update task_info_ext set file_name=$file_name where task_id=$task_id"},
    {"g_sql_get_task_path", "select file_path from task_info_ext where task_id=$task_id"},
    {"g_sql_get_task_name", "select file_name from task_info_ext where task_id=$task_id"},
    {"g_sql_get_task_url", "select url from task_info_ext where task_id=$task_id"},
    {"g_sql_get_task_ref_url", "select ref_url from task_info_ext where task_id=$task_id"},
    {"g_sql_get_task_tcid", "select tcid from task_info_ext where task_id=$task_id"},
    {"g_sql_get_task_gcid", "select gcid from task_info_ext where task_id=$task_id"},
    {"g_sql_get_task_user_data", "select user_data from task_info_ext where task_id=$task_id"},
    {"g_sql_update_task_user_data", "update task_info_ext set user_data=$user_data where task_id=$task_id"},
    {"g_sql_get_seed_path", "select seed_path from task_info_ext where task_id=$task_id"},
    {"g_sql_update_seed_path", "update task_info_ext set seed_path=$seed_path where task_id=$task_id"},
    {"g_sql_get_bt_need_dl_index_array", "select file_index from bt_sub_info where task_id=$task_id order by file_index"},
    {"g_sql_get_bt_sub_file", "select * from bt_sub_info where task_id=$task_id and file_index=$file_index"},
    {"g_sql_update_bt_sub_file",
     "update bt_sub_info set status=$status,download_data_size=$download_data_size,fail_code=$fail_code "
     "where task_id=$task_id and file_index=$file_index"},
    {"g_sql_insert_bt_sub_file",
     "insert into bt_sub_info(task_id,file_index,status,file_size,download_data_size,fail_code) "
     "values($task_id,$file_index,$status,$file_size,$download_data_size,$fail_code)"},
    {"g_sql_delete_bt_sub_file", "delete from bt_sub_info where task_id=$task_id and file_index=$file_index"},
    {"g_sql_delete_task_all_bt_sub_file", "delete from bt_sub_info where task_id=$task_id"},
    {"g_sql_update_bt_magnet_task_info",
     "update task_info set correct_filename=$correct_filename,file_size=$file_size,need_dl_num=$need_dl_num,"
     "file_name_len=$file_name_len,total_file_num=$total_file_num,file_name_eigenvalue=$file_name_eigenvalue "
     "where task_id=$task_id"},
};

// Created at every open, in this order. Stored files of other builds rely on these names and types,
// the misspelt "interger" included (it still has integer affinity).
const char* const kSchema[] = {
    "create table if not exists task_info(task_id integer primary key autoincrement,"
    "is_vod boolean not null default false,is_remote boolean not null default false,"
    "type integer not null,state integer not null,is_deleted boolean not null default false,"
    "have_name boolean not null default true,check_data boolean not null default true,"
    "have_tcid boolean not null default false,have_ref_url boolean not null default false,"
    "have_user_data boolean not null default false,full_info boolean not null default false,"
    "correct_filename boolean not null default false,file_size integer,download_data_size integer,"
    "eigenvalue blob,need_dl_num integer,seed_path_len integer,file_name_len integer,file_path_len integer,"
    "user_data_len integer,total_file_num integer,file_name_eigenvalue integer,groupid integer,group_name text,"
    "group_type integer,productid integer,subid integer,green_channel_dld integer,channel_open_state integer,"
    "created_file_size integer,nimbo_server_taskid integer,start_time datetime,finish_time datetime,"
    "fail_code interger)",
    "create table if not exists task_info_ext(task_id integer primary key,url text,ref_url text,file_name text,"
    "file_path text,tcid blob,user_data blob,seed_path text,foreign key (task_id) references task_info(task_id)"
    "on delete cascade on update restrict deferrable initially deferred)",
    "create table if not exists running_task(task_ids blob)",
    "create table if not exists dling_order_list(task_ids blob)",
    "create table if not exists bt_sub_info(task_id integer,file_index integer not null,status integer not null,"
    "file_size integer,download_data_size integer,fail_code integer,primary key (task_id,file_index),"
    "foreign key (task_id) references task_info(task_id)on delete cascade on update restrict deferrable "
    "initially deferred)",
    "create index if not exists task_id on bt_sub_info(task_id)",
};

// Preparing this is the whole test: on a table without the column it fails with SQLITE_ERROR, and
// create_schema then runs kAddGcid. It is never stepped.
constexpr char kGcidProbe[] = "select gcid from task_info_ext";
constexpr char kAddGcid[] = "alter table task_info_ext add column gcid blob";
constexpr char kIntegrityCheck[] = "PRAGMA integrity_check";
// SQLite keeps foreign keys off on a new connection unless told otherwise. Without this the "on
// delete cascade" clauses would do nothing, and deleting a task would leave its string row and
// sub-file rows behind.
constexpr char kForeignKeysOn[] = "PRAGMA foreign_keys=ON";
// Over every row, so that a row the loader could not use still reserves its id.
constexpr char kHighestStoredId[] =
    "select max(task_id & 2147483647) from task_info where task_id between 1 and 4294967295";

constexpr char kStoreDir[] = "QuillonDB";
constexpr char kStoreFile[] = "quillon.db";
constexpr char kJournalSuffix[] = "-journal";
constexpr char kDamagedSuffix[] = ".bad-";

constexpr int kSqliteIoerrBlocked = 2826;  // an extended I/O code after which statements are renewed
constexpr int kBusyRetries = 4;            // waits of 2, 4, 8 and 16 ms
constexpr u32 kIdBytes = 4;
// With 16 slots this is 64 bytes. The running set is padded to this size however few ids a disk
// holds, while the order list is stored at its exact length.
constexpr u32 kRunningSetBytes = DT_RUNNING_TASK_NUM * kIdBytes;

// Columns of task_info in table order ("select *"): the id, then kTaskColumns.
enum {
    COL_TASK_ID = 0,
    COL_IS_VOD = 1,
    TASK_INFO_COLUMNS = 35,
};

// One open disk.
struct DT_TASK_STORE {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt[STMT_COUNT] = {};
    std::string link_path;
    u32 highest_stored_id = 0;  // high bit removed
    // Ids are numbered per disk, so two disks may both hold a row 5. Each store therefore
    // translates between its stored ids and the ids the tasks carry in this process. remember_task
    // and forget_task change both maps together.
    std::map<u32, u32> stored_to_task;
    std::map<u32, u32> task_to_stored;
    bool reprepare_pending = false;  // a busy or blocked error: statements are renewed after use
    u32 generation = 0;              // counts the preparations, so the loader sees a renewal
};

// Held by pointer so that a store keeps its address while the vector grows: g_task_store and
// SQLite's busy handler both keep raw pointers to it.
std::vector<std::unique_ptr<DT_TASK_STORE>> g_stores;  // in the order the disks were added
std::map<u32, DT_TASK_STORE*> g_task_store;            // task id -> its store
// Starts at 1, because an id of 0 stands for an empty place in the id lists.
u32 g_task_id_counter = 1;

// Where dt_get_task_from_file stands.
struct LoadCursor {
    // An index into g_stores, so the cursor has to be reset before a store is added or removed.
    size_t store = 0;
    bool in_store = false;
    u32 generation = 0;
    // Below any rowid a row can have, so a fresh cursor skips nothing.
    i64 last_rowid = LLONG_MIN;
    i64 skip_until = LLONG_MIN;        // after a renewal: rows up to here were handed out already
    std::vector<u32> running_set;      // the store's stored running ids, read on entering it
};
LoadCursor g_load;
// One static task with one static record serves the whole load: each row overwrites the one
// before, so the caller takes what it needs before asking for the next.
DT_TASK g_loaded_task;
DT_TASK_INFO g_loaded_info;
// The array dt_get_running_tasks_from_file returns; its next call clears and refills it.
u32 g_running_ids[DT_RUNNING_TASK_NUM];

int prepare_statements(DT_TASK_STORE* s);
void finalize_statements(DT_TASK_STORE* s, bool log);

// The store's code for a failed step; a busy or blocked database also renews the statements once
// the failing one has been reset.
int store_error(DT_TASK_STORE* s, int rc) {
    // The low byte is the primary code, so extended busy codes count as well: 261 & 0xFF is 5,
    // SQLITE_BUSY. The renewal is only noted here, because the failing statement is still in use;
    // its owner renews after the reset.
    if ((rc & 0xFF) == SQLITE_BUSY || rc == kSqliteIoerrBlocked) {
        fprintf(stderr, "\nsqlite error:%d, try to reset all statement\n", rc);
        s->reprepare_pending = true;
    } else {
        fprintf(stderr, "\nsqlite fatal error:%d, return...\n", rc);
    }
    // The raw SQLite code stays readable in the result: subtracting DT_ERR_STORE_BASE gives it
    // back.
    return DT_ERR_STORE_BASE + rc;
}

// Every handle taken from the store before this call is dead afterwards. If a preparation fails,
// the remaining entries are null, and Statement::step answers SQLITE_MISUSE for those instead of
// running them.
void renew_statements(DT_TASK_STORE* s) {
    s->reprepare_pending = false;
    finalize_statements(s, true);
    prepare_statements(s);
}

// One use of a prepared statement: binds by position, steps, and resets and unbinds at the end of
// its scope, so no statement keeps a read lock. Uses never nest (the loader's cursor aside).
class Statement {
public:
    Statement(DT_TASK_STORE* store, STMT id) : store_(store), stmt_(store->stmt[id]) {}
    ~Statement() {
        // The reset comes first because the renewal below finalizes this same handle. After the
        // renewal stmt_ must not be touched again.
        if (stmt_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
        if (store_->reprepare_pending) renew_statements(store_);
    }
    // A copy's destructor would reset and unbind a statement that the first object is still using.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1 and each bind takes the next number, so the order of the
    // calls must be the order in which the $names first appear in the SQL text. The return value
    // is not looked at.
    void bind_int(i64 value) { sqlite3_bind_int64(stmt_, next_++, value); }
    // SQLite integers are signed, so the bit pattern is kept and column_u64 casts it back: a size
    // of 2^63 lies in the file as a negative number and still reads as 2^63.
    void bind_u64(u64 value) { bind_int(static_cast<i64>(value)); }
    // Set flags are written as -1, as stored files of other builds have them.
    void bind_flag(u32 bit) { bind_int(bit != 0 ? -1 : 0); }
    // SQLITE_STATIC means that no copy is made: the text has to stay valid until this Statement
    // goes out of scope. With length 0 a literal is bound, as a null pointer would store NULL
    // instead of an empty text.
    void bind_text(const void* text, u32 len) {
        sqlite3_bind_text(stmt_, next_++, len != 0 ? static_cast<const char*>(text) : "", static_cast<int>(len),
                          SQLITE_STATIC);
    }
    void bind_blob(const void* data, u32 len) {
        // A null pointer would bind NULL, so an empty value is bound as a blob of zero bytes. For
        // other lengths the data is not copied and must outlive the statement's use.
        if (len == 0) {
            sqlite3_bind_zeroblob(stmt_, next_++, 0);
        } else {
            sqlite3_bind_blob(stmt_, next_++, data, static_cast<int>(len), SQLITE_STATIC);
        }
    }
    void bind_null() { sqlite3_bind_null(stmt_, next_++); }

    // SQLITE_ROW or SQLITE_DONE, else the raw failure.
    int step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
    // A statement run for its effect (or its first row): 0 or the store's code.
    int run() {
        // A row counts as success too, but the statement is not stepped beyond it, so a query run
        // this way is not read to its end.
        int rc = step();
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? SUCCESS : store_error(store_, rc);
    }
    // Steps to the first row: 1 with a row, 0 without, the store's code on failure in *ret.
    bool first_row(int* ret) {
        int rc = step();
        *ret = rc == SQLITE_DONE || rc == SQLITE_ROW ? SUCCESS : store_error(store_, rc);
        return rc == SQLITE_ROW;
    }
    sqlite3_stmt* handle() const { return stmt_; }
    // The count of the connection's last finished insert, update or delete, so it has to be read
    // before another write runs on the same store. Rows matched by an update count even when their
    // values stay the same.
    int changes() const { return sqlite3_changes(store_->db); }

private:
    DT_TASK_STORE* store_;
    sqlite3_stmt* stmt_;
    int next_ = 1;
};

// ---- column reads: NULL reads as 0 or empty ----

u64 column_u64(sqlite3_stmt* st, int col) { return static_cast<u64>(sqlite3_column_int64(st, col)); }
u32 column_u32(sqlite3_stmt* st, int col) { return static_cast<u32>(sqlite3_column_int64(st, col)); }
// The lowest bit is set in both -1 and 1, so flags read alike whichever of the two was stored.
u8 column_flag(sqlite3_stmt* st, int col) { return static_cast<u8>(sqlite3_column_int64(st, col) & 1); }

// Copies at most size bytes of a binary or text column; the rest of out is zero.
void column_bytes_into(sqlite3_stmt* st, int col, void* out, u32 size) {
    memset(out, 0, size);
    // The data is asked for before its length, the order SQLite wants, because fetching it may
    // convert the value and change the length.
    const void* data = sqlite3_column_blob(st, col);
    int len = sqlite3_column_bytes(st, col);
    if (data != nullptr && len > 0) memcpy(out, data, std::min<u32>(static_cast<u32>(len), size));
}

// Stored ids of an id-list column: u32 little-endian each; a trailing partial id is ignored.
std::vector<u32> column_ids(sqlite3_stmt* st, int col) {
    std::vector<u32> ids;
    const u8* data = static_cast<const u8*>(sqlite3_column_blob(st, col));
    int len = sqlite3_column_bytes(st, col);
    // A column of 10 bytes yields two ids, at 0 and 4; the third would need bytes 8 to 11, so the
    // loop ends and the last two bytes are ignored.
    for (int at = 0; data != nullptr && at + static_cast<int>(kIdBytes) <= len; at += kIdBytes) {
        ids.push_back(yb_load_le32(data + at));
    }
    return ids;
}

std::vector<u8> ids_blob(const std::vector<u32>& ids, u32 min_bytes) {
    // Three ids with a minimum of 64 give 12 bytes of ids and 52 zero bytes; with a minimum of 0
    // they give 12 bytes. No ids and no minimum give an empty blob, which bind_id_list turns into
    // NULL.
    std::vector<u8> blob(std::max<size_t>(ids.size() * kIdBytes, min_bytes), 0);
    for (size_t i = 0; i < ids.size(); ++i) yb_store_le32(blob.data() + i * kIdBytes, ids[i]);
    return blob;
}

// ---- statements of a connection ----

int prepare_statements(DT_TASK_STORE* s) {
    fprintf(stderr, "\nstart prepare all sql statement\n");
    // Stops at the first statement that fails and leaves the rest null. The generation grows only
    // when all of them were prepared.
    for (int i = 0; i < STMT_COUNT; ++i) {
        int rc = sqlite3_prepare_v2(s->db, kStatements[i].sql, -1, &s->stmt[i], nullptr);
        if (rc != SQLITE_OK) {
            fprintf(stderr, "\nprepare %s error:%d, msg:%s\n", kStatements[i].name, rc, sqlite3_errmsg(s->db));
            return rc;
        }
    }
    ++s->generation;
    return SQLITE_OK;
}

void finalize_statements(DT_TASK_STORE* s, bool log) {
    if (log) fprintf(stderr, "\nstart finialize all sql statement\n");
    for (int i = 0; i < STMT_COUNT; ++i) {
        // An open that stopped halfway leaves null entries, and each handle is set to null once
        // finalized, so a second call finds nothing to do.
        if (s->stmt[i] == nullptr) continue;
        // sqlite3_finalize returns the error of the statement's last run, so a line logged here
        // may repeat a failure already reported when it was stepped.
        int rc = sqlite3_finalize(s->stmt[i]);
        if (log && rc != SQLITE_OK) {
            fprintf(stderr, "\nfinialize %s error:%d, msg:%s\n", kStatements[i].name, rc, sqlite3_errmsg(s->db));
        }
        s->stmt[i] = nullptr;
    }
}

void close_database(DT_TASK_STORE* s, bool log) {
    // Has to come before sqlite3_close, which refuses to close a connection that still has
    // prepared statements. The handle may be null when the open failed before reaching SQLite.
    finalize_statements(s, log);
    if (s->db != nullptr) sqlite3_close(s->db);
    s->db = nullptr;
}

// ---- transactions ----

void rollback_transaction(DT_TASK_STORE* s) {
    // Autocommit is on whenever no transaction is open, and a rollback without one would itself be
    // an error.
    if (sqlite3_get_autocommit(s->db)) return;  // SQLite already rolled it back
    Statement st(s, STMT_ROLLBACK_TRANSACTION);
    st.run();
}

int begin_transaction(DT_TASK_STORE* s) {
    // SQLite does not nest transactions, so "begin" inside an open one would fail. The open one is
    // discarded here, with all it wrote; see dt_begin_task_file_batch for what that means for a
    // batch.
    if (!sqlite3_get_autocommit(s->db)) {
        fprintf(stderr, "\ntask store %s: rolling back a transaction left open\n", s->link_path.c_str());
        rollback_transaction(s);
    }
    Statement st(s, STMT_BEGIN_TRANSACTION);
    return st.run();
}

int end_transaction(DT_TASK_STORE* s) {
    int ret;
    {
        // The inner scope ends the use of this statement, and with it any renewal, before the
        // rollback takes a statement of its own.
        Statement st(s, STMT_END_TRANSACTION);
        ret = st.run();
    }
    // A commit that failed, for instance on a lock, can leave the transaction open; without the
    // rollback the next begin would find it.
    if (ret != SUCCESS) rollback_transaction(s);
    return ret;
}

// ---- opening ----

int busy_handler(void* store, int retries) {
    auto* s = static_cast<DT_TASK_STORE*>(store);
    fprintf(stderr, "\naccess task store file retry number:%d, msg:%s\n", retries, sqlite3_errmsg(s->db));
    if (retries >= kBusyRetries) return 0;
    // SQLite passes how often it has already called for the same lock: 0 waits 2000 microseconds,
    // 3 waits 16000, and 4 gives up with SQLITE_BUSY, after 30 ms of waiting in all.
    usleep(static_cast<useconds_t>(2000u << retries));
    return 1;
}

// Extended codes are on, so the low byte is compared: any variant of SQLITE_CORRUPT counts as
// damage, while a lock or an I/O error does not.
bool is_damage(int rc) { return (rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT; }

// Through the folder the volume link points at: the database is opened refusing every symbolic
// link on its path, and the volume link is one by design.
std::string store_dir(const DT_TASK_STORE* s) {
    char real[PATH_MAX];
    // When the link cannot be resolved, its own text is used and the steps that follow report what
    // is wrong.
    const char* volume = realpath(s->link_path.c_str(), real) != nullptr ? real : s->link_path.c_str();
    return std::string(volume) + "/" + kStoreDir;
}
std::string store_file(const DT_TASK_STORE* s) { return store_dir(s) + "/" + kStoreFile; }

// The folder is made when missing, never replaced: it also holds the disk's partition id. The
// volume itself must exist already.
int ensure_store_dir(const DT_TASK_STORE* s) {
    std::string dir = store_dir(s);
    struct stat st;
    // Something other than a folder under this name is an error and is left in place.
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? SUCCESS : ERR_MKDIR_FAILED;
    // mkdir makes a single level, so a missing volume fails here instead of being created. EEXIST
    // means that the folder appeared between the two calls, which is just as good.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return SUCCESS;
}

// The database holds cookies: owner only. Its journal takes the same mode from SQLite. A symbolic
// link in its place is refused, so nothing elsewhere is changed.
int create_private_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // The mode given to open applies to a new file only and is cut by the umask; fchmod also
    // narrows a database that already existed with a wider mode.
    int ret = fchmod(fd, 0600) == 0 ? SUCCESS : errno;
    // Closing any descriptor of a file drops the POSIX locks the process holds on it, so this must
    // stay ahead of the opening by SQLite.
    close(fd);
    return ret;
}

// SQLITE_OK when the check's first row is "ok"; SQLITE_CORRUPT when it reports anything else.
int check_integrity(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, kIntegrityCheck, -1, &st, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(st);
    bool ok = false;
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        ok = text != nullptr && strcmp(reinterpret_cast<const char*>(text), "ok") == 0;
        // The text belongs to the statement, so it is compared and logged before sqlite3_finalize
        // frees it.
        if (!ok) fprintf(stderr, "\ntask store integrity check: %s\n", text != nullptr ? (const char*)text : "");
    }
    sqlite3_finalize(st);
    // A failed step keeps its own code, so a database that is merely locked is not reported as
    // corrupt and moved aside. A check that ends without a row counts as corrupt.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
    return ok ? SQLITE_OK : SQLITE_CORRUPT;
}

int create_schema(sqlite3* db) {
    // "if not exists" leaves existing tables as they are, so a database keeps the columns it was
    // created with; that is why the gcid column is probed for separately.
    for (const char* ddl : kSchema) {
        int rc = sqlite3_exec(db, ddl, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
    }
    // Databases written before the gcid column existed gain it here.
    sqlite3_stmt* probe = nullptr;
    int rc = sqlite3_prepare_v2(db, kGcidProbe, -1, &probe, nullptr);
    // After a failed preparation the pointer is null, and finalizing null does nothing.
    sqlite3_finalize(probe);
    if (rc == SQLITE_ERROR) rc = sqlite3_exec(db, kAddGcid, nullptr, nullptr, nullptr);
    return rc;
}

// The query drops the high bit before taking the maximum: rows 7 and 0x80000009 give 9, so the
// next id is counted from 9. An empty table yields one NULL row, which reads as 0, and the first
// task then gets 1.
int read_highest_stored_id(sqlite3* db, u32* out) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, kHighestStoredId, -1, &st, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) *out = static_cast<u32>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// One open attempt. *damaged tells whether the file itself is bad (then it may be moved aside).
int open_database(DT_TASK_STORE* s, bool* damaged) {
    *damaged = false;
    // Folder, file, connection, check, schema and statements come in this order, each step needing
    // the one before: the SQL cannot be prepared until its tables and the gcid column exist. A
    // failure may leave the connection open; open_store closes it.
    int ret = ensure_store_dir(s);
    if (ret != SUCCESS) return ret;
    std::string path = store_file(s);
    // The file is made before SQLite opens it, so SQLite does not create it with a wider mode.
    ret = create_private_file(path);
    if (ret != SUCCESS) return ret;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(path.c_str(), &s->db, flags, nullptr);
    if (rc == SQLITE_OK) {
        // Before the first read: another connection's lock is waited for, never taken for damage.
        sqlite3_busy_handler(s->db, busy_handler, s);
        // With extended codes on, results carry more than the low byte, which is why the tests for
        // busy and damage mask it and why kSqliteIoerrBlocked can be seen at all.
        sqlite3_extended_result_codes(s->db, 1);
        rc = check_integrity(s->db);
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(s->db, kForeignKeysOn, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = create_schema(s->db);
    if (rc == SQLITE_OK) rc = prepare_statements(s);
    if (rc == SQLITE_OK) rc = read_highest_stored_id(s->db, &s->highest_stored_id);
    if (rc == SQLITE_OK) return SUCCESS;
    fprintf(stderr, "\ntask store %s: open failed, error:%d, msg:%s\n", path.c_str(), rc,
            s->db != nullptr ? sqlite3_errmsg(s->db) : "");
    *damaged = is_damage(rc);
    return DT_ERR_STORE_BASE + rc;
}

// Moves a damaged database and its journal aside under a name of its own; an earlier copy of the
// same second stays.
int quarantine_database(const DT_TASK_STORE* s) {
    std::string path = store_file(s);
    u32 now = 0;
    yb_time(&now);
    std::string base = path + kDamagedSuffix + std::to_string(now);
    std::string target = base;
    struct stat st;
    // At second 1000 the first name is quillon.db.bad-1000, then quillon.db.bad-1000-1, -2 and so
    // on. lstat also sees a dangling link as taken, and the name has to be free for the journal
    // too, so the two files stay a pair.
    for (u32 n = 1; lstat(target.c_str(), &st) == 0 || lstat((target + kJournalSuffix).c_str(), &st) == 0; ++n) {
        target = base + "-" + std::to_string(n);
    }
    // If the database cannot be moved, the function stops here and open_store gives up without
    // creating a new one.
    if (rename(path.c_str(), target.c_str()) != 0) return errno;
    std::string journal = path + kJournalSuffix;
    // A journal left at its old name would be taken for that of the new database. Having no
    // journal is the usual case and no failure; any other trouble is logged only.
    if (rename(journal.c_str(), (target + kJournalSuffix).c_str()) != 0 && errno != ENOENT) {
        fprintf(stderr, "\ntask store: journal %s not moved: %s\n", journal.c_str(), strerror(errno));
    }
    fprintf(stderr, "\ntask store %s is damaged, kept as %s\n", path.c_str(), target.c_str());
    return SUCCESS;
}

// At most two attempts: a damaged file is moved aside and a fresh database opened once. The
// connection is closed before the move, so that no open handle stays on the renamed file.
int open_store(DT_TASK_STORE* s) {
    bool damaged = false;
    int ret = open_database(s, &damaged);
    if (ret == SUCCESS) return SUCCESS;
    close_database(s, true);
    // Other failures, such as a lock or missing rights, leave the file where it is, as its rows
    // may still be good.
    if (!damaged) return ret;
    ret = quarantine_database(s);
    if (ret != SUCCESS) return ret;
    ret = open_database(s, &damaged);
    if (ret == SUCCESS) return SUCCESS;
    close_database(s, true);
    return -1;
}

// ---- registry and ids ----

DT_TASK_STORE* find_store_by_path(const char* path) {
    for (auto& s : g_stores) {
        // The texts must match exactly: "/v/a" and "/v/a/" would be two different stores.
        if (s->link_path == path) return s.get();
    }
    return nullptr;
}

DT_TASK_STORE* store_of_task(u32 task_id) {
    auto it = g_task_store.find(task_id);
    return it != g_task_store.end() ? it->second : nullptr;
}

bool stored_id_of(const DT_TASK_STORE* s, u32 task_id, u32* out) {
    auto it = s->task_to_stored.find(task_id);
    if (it == s->task_to_stored.end()) return false;
    *out = it->second;
    return true;
}

bool task_id_of(const DT_TASK_STORE* s, u32 stored_id, u32* out) {
    auto it = s->stored_to_task.find(stored_id);
    if (it == s->stored_to_task.end()) return false;
    *out = it->second;
    return true;
}

void remember_task(DT_TASK_STORE* s, u32 task_id, u32 stored_id) {
    // Three maps describe one task: both translations in the store, and the owner table that tells
    // which store to ask. A task is fully known only when all three have it.
    s->stored_to_task[stored_id] = task_id;
    s->task_to_stored[task_id] = stored_id;
    g_task_store[task_id] = s;
}

void forget_task(DT_TASK_STORE* s, u32 task_id) {
    auto it = s->task_to_stored.find(task_id);
    if (it != s->task_to_stored.end()) {
        s->stored_to_task.erase(it->second);
        s->task_to_stored.erase(it);
    }
    auto owner = g_task_store.find(task_id);
    // The owner entry goes only when it points to this store, so forgetting a task here does not
    // cut it off from another store.
    if (owner != g_task_store.end() && owner->second == s) g_task_store.erase(owner);
}

void reset_load_cursor() {
    if (g_load.store < g_stores.size() && g_load.in_store) {
        DT_TASK_STORE* s = g_stores[g_load.store].get();
        // A scan stopped halfway keeps a read lock on the database until its statement is reset.
        // This happens while the cursor's index still fits g_stores.
        if (s->stmt[STMT_GET_TASK_INFO] != nullptr) sqlite3_reset(s->stmt[STMT_GET_TASK_INFO]);
    }
    g_load = LoadCursor{};
}

void close_all_stores() {
    // First, while the store the cursor stands in still exists. The owner table is cleared along
    // with the stores because it holds raw pointers to them.
    reset_load_cursor();
    for (auto& s : g_stores) close_database(s.get(), false);
    g_stores.clear();
    g_task_store.clear();
}

void save_before_change() {
    const DT_TASK_HOOKS* hooks = dt_get_task_hooks();
    if (hooks->save_before_store_change != nullptr) hooks->save_before_store_change();
}

void ask_for_reload() {
    const DT_TASK_HOOKS* hooks = dt_get_task_hooks();
    if (hooks->reload_tasks != nullptr) hooks->reload_tasks();
}

// ---- records ----

// The directory of a full record, else null.
const char* record_dir(DT_TASK_INFO* info) {
    char** dir = dt_record_file_path(info);
    return dir != nullptr ? *dir : nullptr;
}

// True when path (len bytes) lies under the link path: the link, then the end or a '/'.
bool is_under_link(const DT_TASK_STORE* s, const char* path, u32 len) {
    const std::string& link = s->link_path;
    // With the link "/v/C:", the path "/v/C:/x" lies below it but "/v/C:x" does not, although it
    // begins with the same characters. The character after the link is read only when the path is
    // longer than the link.
    if (path == nullptr || len < link.size() || memcmp(path, link.data(), link.size()) != 0) return false;
    return len == link.size() || path[link.size()] == '/';
}

// The store a task's row belongs to: the one that knows it, else the first whose link begins its
// directory.
DT_TASK_STORE* store_for_task(const DT_TASK* task) {
    DT_TASK_STORE* s = store_of_task(task->info->task_id);
    if (s != nullptr) return s;
    const char* dir = record_dir(task->info);
    for (auto& candidate : g_stores) {
        if (is_under_link(candidate.get(), dir, task->info->file_path_len)) return candidate.get();
    }
    return nullptr;
}

// The columns of task_info after task_id, in table order: how each is bound and read, and
// whether the row update writes it (the update's parameters are the marked columns in this order,
// then the stored id).
struct TaskColumn {
    // Columns marked false keep the value written at insert, however the record changes later.
    bool updated;
    void (*bind)(Statement& st, const DT_TASK_INFO& info);
    void (*read)(sqlite3_stmt* st, int col, DT_TASK_INFO& info);
};

// One line per field builds the bind and the read together, so the two cannot end up on different
// fields.
#define FLAG_COLUMN(field, updated)                                              \
    {updated, [](Statement& st, const DT_TASK_INFO& i) { st.bind_flag(i.field); }, \
     [](sqlite3_stmt* st, int col, DT_TASK_INFO& i) { i.field = column_flag(st, col); }}
// Every number travels as 64 bits and is cast back to the field's own type on reading, so a
// narrower field keeps the low bits of what was stored.
#define NUMBER_COLUMN(field, updated)                                           \
    {updated, [](Statement& st, const DT_TASK_INFO& i) { st.bind_u64(i.field); }, \
     [](sqlite3_stmt* st, int col, DT_TASK_INFO& i) { i.field = static_cast<decltype(i.field)>(column_u64(st, col)); }}

// Entry 0 is column 1 of the table, entry 1 is column 2, and so on. Loading goes by position over
// "select *", so two swapped entries would put values into the wrong fields without any SQL error.
// The order has to match the table, the insert text and the "set" list of the update.
const TaskColumn kTaskColumns[] = {
    FLAG_COLUMN(is_vod, false),
    FLAG_COLUMN(is_remote, false),
    NUMBER_COLUMN(type, false),  // four bits each: the record keeps the low ones
    NUMBER_COLUMN(state, true),
    FLAG_COLUMN(is_deleted, true),
    FLAG_COLUMN(have_name, true),
    FLAG_COLUMN(check_data, true),
    FLAG_COLUMN(have_tcid, true),
    FLAG_COLUMN(have_ref_url, false),
    FLAG_COLUMN(have_user_data, true),
    // Written at insert; a loaded record never holds the strings.
    {false, [](Statement& st, const DT_TASK_INFO& i) { st.bind_flag(i.full_info); },
     [](sqlite3_stmt*, int, DT_TASK_INFO& i) { i.full_info = 0; }},
    FLAG_COLUMN(correct_filename, true),
    NUMBER_COLUMN(file_size, true),
    NUMBER_COLUMN(download_data_size, true),
    {true, [](Statement& st, const DT_TASK_INFO& i) { st.bind_blob(i.eigenvalue, DT_EIGENVALUE_SIZE); },
     [](sqlite3_stmt* st, int col, DT_TASK_INFO& i) { column_bytes_into(st, col, i.eigenvalue, DT_EIGENVALUE_SIZE); }},
    NUMBER_COLUMN(need_dl_num, true),
    NUMBER_COLUMN(seed_path_len, true),
    NUMBER_COLUMN(file_name_len, true),
    NUMBER_COLUMN(file_path_len, true),
    NUMBER_COLUMN(user_data_len, true),
    NUMBER_COLUMN(total_file_num, true),
    NUMBER_COLUMN(file_name_eigenvalue, true),
    NUMBER_COLUMN(groupid, false),
    // 48 bytes of text, trailing NULs included, as other builds store it.
    {false, [](Statement& st, const DT_TASK_INFO& i) { st.bind_text(i.group_name, DT_GROUP_NAME_SIZE); },
     [](sqlite3_stmt* st, int col, DT_TASK_INFO& i) { column_bytes_into(st, col, i.group_name, DT_GROUP_NAME_SIZE); }},
    {false, [](Statement& st, const DT_TASK_INFO& i) { st.bind_int(i.group_type & 0xFF); },
     [](sqlite3_stmt* st, int col, DT_TASK_INFO& i) { i.group_type = column_u32(st, col); }},
    NUMBER_COLUMN(productid, false),
    NUMBER_COLUMN(subid, false),
    NUMBER_COLUMN(green_channel_dld, true),
    NUMBER_COLUMN(channel_open_state, true),
    NUMBER_COLUMN(created_file_size, true),
    NUMBER_COLUMN(nimbo_server_taskid, true),
    NUMBER_COLUMN(start_time, true),
    NUMBER_COLUMN(finish_time, true),
    NUMBER_COLUMN(fail_code, true),
};

#undef FLAG_COLUMN
#undef NUMBER_COLUMN

// Catches a column added to one side only: 35 columns less the id are 34 entries. It does not
// notice a wrong order.
static_assert(sizeof(kTaskColumns) / sizeof(kTaskColumns[0]) == TASK_INFO_COLUMNS - 1, "every column after task_id");

void bind_task_info_insert(Statement& st, const DT_TASK_INFO* info, u32 stored_id) {
    st.bind_int(stored_id);
    for (const TaskColumn& column : kTaskColumns) column.bind(st, *info);
}

void bind_task_info_update(Statement& st, const DT_TASK_INFO* info, u32 stored_id) {
    for (const TaskColumn& column : kTaskColumns) {
        if (column.updated) column.bind(st, *info);
    }
    // Last, because the "where" clause stands at the end of the update's text.
    st.bind_int(stored_id);
}

// Writes the task_info row. A task new to the store takes the next stored id (noted in *assigned
// so a failed transaction can hand it back) and is inserted, so it can never replace a row.
int write_task_row(DT_TASK_STORE* s, const DT_TASK* task, std::vector<u32>* assigned) {
    const DT_TASK_INFO* info = task->info;
    u32 stored_id = 0;
    if (!stored_id_of(s, info->task_id, &stored_id)) {
        // The number is the store's next, and the high bit is carried over from the task id: with
        // 7 as the highest, task 0x80000002 is stored as 0x80000008, and the highest becomes 8,
        // kept without the bit.
        stored_id = (s->highest_stored_id + 1) | (info->task_id & DT_TASK_ID_HIGH_BIT);
        ++s->highest_stored_id;
        remember_task(s, info->task_id, stored_id);
        assigned->push_back(info->task_id);
    } else {
        Statement update(s, STMT_UPDATE_TASK_INFO);
        bind_task_info_update(update, info, stored_id);
        int ret = update.run();
        // An update that matched nothing means the row is gone; the code then goes on to insert it
        // again under the stored id the task already has.
        if (ret != SUCCESS || update.changes() > 0) return ret;
    }
    Statement insert(s, STMT_INSERT_TASK_INFO);
    bind_task_info_insert(insert, info, stored_id);
    return insert.run();
}

// The directory or seed path without the store's link path; 102438 unless it lies below the link.
int relative_path(const DT_TASK_STORE* s, const char* path, u32 len, const char** out, u32* out_len) {
    // With the link "/v/C:", "/v/C:/dl/" gives "/dl/" with length 4, while the link alone is
    // refused because nothing would be left to store. The result points into the given path, so
    // that has to outlive the binding.
    if (!is_under_link(s, path, len) || len <= s->link_path.size()) return DT_ERR_BAD_PATH;
    *out = path + s->link_path.size();
    *out_len = len - static_cast<u32>(s->link_path.size());
    return SUCCESS;
}

int write_p2sp_strings(DT_TASK_STORE* s, const DT_P2SP_TASK_INFO* p, u32 stored_id) {
    const char* dir = nullptr;
    u32 dir_len = 0;
    // The folder is stored without the link, and read_volume_path joins it to the link the store
    // is opened under, so the row does not depend on where the volume is linked.
    int ret = relative_path(s, p->file_path, p->file_path_len, &dir, &dir_len);
    if (ret != SUCCESS) return ret;
    // A length or flag that promises text must come with a pointer. This is checked before the
    // statement binds anything, since the bind would read from null.
    if ((p->url == nullptr && p->need_dl_num != 0) || (p->have_ref_url && p->ref_url == nullptr) ||
        (p->have_name && p->file_name == nullptr) || (p->have_user_data && p->user_data == nullptr)) {
        return ERR_INVALID_ARGUMENT;
    }
    Statement st(s, STMT_INSERT_TASK_INFO_EXT);
    st.bind_int(stored_id);
    // In these records need_dl_num holds the length of the URL, and seed_path_len in the next line
    // that of the reference URL. A BT record uses the same two fields for its number of selected
    // sub-files and the length of its seed path.
    st.bind_text(p->url, p->need_dl_num);
    st.bind_text(p->ref_url, p->have_ref_url ? p->seed_path_len : 0);
    st.bind_text(p->file_name, p->have_name ? p->file_name_len : 0);
    st.bind_text(dir, dir_len);
    st.bind_text(p->tcid, p->have_tcid ? DT_TCID_SIZE : 0);  // binary, bound as text as other builds do
    st.bind_blob(p->user_data, p->have_user_data ? p->user_data_len : 0);
    // There is no seed here and the gcid is not known yet. Both places are still bound, because
    // the values go by position.
    st.bind_text(nullptr, 0);
    st.bind_blob(nullptr, 0);
    return st.run();
}

int write_bt_strings(DT_TASK_STORE* s, const DT_BT_TASK_INFO* b, u32 stored_id) {
    const char* dir = nullptr;
    u32 dir_len = 0;
    const char* seed = nullptr;
    u32 seed_len = 0;
    // Folder and seed path must both lie below the volume link; a seed kept elsewhere makes the
    // whole add fail, and the caller's transaction is rolled back.
    int ret = relative_path(s, b->file_path, b->file_path_len, &dir, &dir_len);
    if (ret == SUCCESS) ret = relative_path(s, b->seed_path, b->seed_path_len, &seed, &seed_len);
    if (ret != SUCCESS) return ret;
    if ((b->have_name && b->file_name == nullptr) || (b->have_user_data && b->user_data == nullptr)) {
        return ERR_INVALID_ARGUMENT;
    }
    Statement st(s, STMT_INSERT_TASK_INFO_EXT);
    st.bind_int(stored_id);
    st.bind_text(nullptr, 0);
    st.bind_text(nullptr, 0);
    st.bind_text(b->file_name, b->have_name ? b->file_name_len : 0);
    st.bind_text(dir, dir_len);
    st.bind_text(nullptr, 0);
    // User data of a BT task is bound as text, here and in its later update, while the other tasks
    // use a blob. The length is explicit, so zero bytes inside are kept in both cases.
    st.bind_text(b->user_data, b->have_user_data ? b->user_data_len : 0);
    st.bind_text(seed, seed_len);
    st.bind_blob(nullptr, 0);
    return st.run();
}

int write_sub_files(DT_TASK_STORE* s, const DT_BT_TASK_INFO* b, u32 stored_id) {
    if (b->need_dl_num != 0 && b->bt_sub_files == nullptr) return ERR_INVALID_ARGUMENT;
    for (u32 i = 0; i < b->need_dl_num; ++i) {
        const DT_BT_SUB_FILE& f = b->bt_sub_files[i];
        {
            // Updated first and inserted only when no row matched, so the function serves new
            // tasks as well as known ones. The scope ends the update's use before the insert takes
            // its own statement. The file size is written at insert only.
            Statement update(s, STMT_UPDATE_BT_SUB_FILE);
            update.bind_int(f.status);
            update.bind_u64(f.download_data_size);
            update.bind_int(f.fail_code);
            update.bind_int(stored_id);
            update.bind_int(f.file_index);
            int ret = update.run();
            if (ret != SUCCESS) return ret;
            if (update.changes() > 0) continue;
        }
        Statement insert(s, STMT_INSERT_BT_SUB_FILE);
        insert.bind_int(stored_id);
        insert.bind_int(f.file_index);
        insert.bind_int(f.status);
        insert.bind_u64(f.file_size);
        insert.bind_u64(f.download_data_size);
        insert.bind_int(f.fail_code);
        int ret = insert.run();
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// Ends a write transaction: commits when everything went, else rolls back; the ids handed out
// inside a transaction that did not commit are taken back.
int finish_write(DT_TASK_STORE* s, int ret, const std::vector<u32>& assigned, u32 highest_before) {
    if (ret == SUCCESS) {
        ret = end_transaction(s);
    } else {
        rollback_transaction(s);
    }
    if (ret != SUCCESS) {
        for (u32 task_id : assigned) forget_task(s, task_id);
        // With 7 as the highest, two new tasks take 8 and 9. If the transaction fails, both are
        // forgotten and the highest goes back to 7, so the next attempt uses the same numbers.
        s->highest_stored_id = highest_before;
    }
    return ret;
}

int save_store_rows(DT_TASK_STORE* s, const std::vector<DT_TASK*>& tasks) {
    std::vector<u32> assigned;
    u32 highest_before = s->highest_stored_id;
    int ret = begin_transaction(s);
    if (ret != SUCCESS) return ret;
    // All rows of one disk share a transaction: the first that fails stops the loop, and none of
    // them is kept.
    for (size_t i = 0; i < tasks.size() && ret == SUCCESS; ++i) ret = write_task_row(s, tasks[i], &assigned);
    ret = finish_write(s, ret, assigned, highest_before);
    if (ret != SUCCESS) return ret;
    // Cleared only after the commit, so after a failure the tasks still count as changed.
    for (DT_TASK* task : tasks) task->change_flags = 0;
    return SUCCESS;
}

// ---- loading ----

void fill_task_info(sqlite3_stmt* st, DT_TASK_INFO* info) {
    // Fields that have no column, have_gcid among them, start at zero and not with the values of
    // the row before.
    memset(info, 0, sizeof(*info));
    int col = COL_IS_VOD;
    for (const TaskColumn& column : kTaskColumns) column.read(st, col++, *info);
}

// A task that ran when the program stopped waits again with automatic start (so does a paused
// one of its disk's running set); without it, nothing starts by itself.
void adjust_loaded_state(DT_TASK* task, u32 stored_id) {
    const DT_TASK_HOOKS* hooks = dt_get_task_hooks();
    // Automatic start counts as on when no hook is set.
    bool auto_start = hooks->is_task_auto_start == nullptr || hooks->is_task_auto_start() != 0;
    u32 state = task->info->state;
    if (!auto_start) {
        if (state == DT_TASK_STATE_WAITING || state == DT_TASK_STATE_RUNNING) {
            dt_set_task_state(task, DT_TASK_STATE_PAUSED);
        }
        return;
    }
    const std::vector<u32>& running = g_load.running_set;
    // The running set holds stored ids, so the stored id is looked up, not the task id. A paused
    // task found there becomes WAITING; one that is not in the set stays paused.
    bool was_running = std::find(running.begin(), running.end(), stored_id) != running.end();
    if (state == DT_TASK_STATE_RUNNING || (state == DT_TASK_STATE_PAUSED && was_running)) {
        dt_set_task_state(task, DT_TASK_STATE_WAITING);
    }
}

// Fills the static task from the row; false when the row cannot be used (an id no u32 holds).
bool load_row(DT_TASK_STORE* s, sqlite3_stmt* st) {
    i64 raw_id = sqlite3_column_int64(st, COL_TASK_ID);
    if (raw_id < 1 || raw_id > static_cast<i64>(UINT32_MAX)) {
        fprintf(stderr, "\ntask store %s: row with id %lld skipped\n", s->link_path.c_str(), (long long)raw_id);
        return false;
    }
    u32 stored_id = static_cast<u32>(raw_id);
    // The static task still holds the row handed out before; a fresh value clears what was left in
    // it.
    g_loaded_task = DT_TASK{};
    g_loaded_task.info = &g_loaded_info;
    fill_task_info(st, &g_loaded_info);
    u32 task_id = 0;
    // A stored id the store already knows keeps its task id, so tasks have the same ids after a
    // reload. A new one takes the next number of the process with the high bit of the stored id:
    // stored 0x80000003 may become 0x80000001.
    if (!task_id_of(s, stored_id, &task_id)) {
        task_id = dt_get_task_id() | (stored_id & DT_TASK_ID_HIGH_BIT);
    }
    remember_task(s, task_id, stored_id);
    s->highest_stored_id = std::max(s->highest_stored_id, stored_id & ~DT_TASK_ID_HIGH_BIT);
    g_loaded_info.task_id = task_id;
    adjust_loaded_state(&g_loaded_task, stored_id);
    return true;
}

int read_id_list(DT_TASK_STORE* s, STMT id, std::vector<u32>* out) {
    Statement st(s, id);
    int ret = SUCCESS;
    // With no row the list is left as the caller passed it and the result is 0; the callers pass
    // an empty one.
    if (st.first_row(&ret)) *out = column_ids(st.handle(), 0);
    return ret;
}

void enter_store(DT_TASK_STORE* s) {
    g_load.running_set.clear();
    // The result is not used: if the read fails, the set is empty and the paused tasks of this
    // disk simply stay paused.
    read_id_list(s, STMT_GET_RUNNING_TASKS, &g_load.running_set);
    g_load.in_store = true;
    g_load.generation = s->generation;  // after the read, which may renew the statements
    g_load.last_rowid = LLONG_MIN;
    g_load.skip_until = LLONG_MIN;
}

// Writes an id list row (update of rowid 1, else insert); an empty list is stored as NULL.
void bind_id_list(Statement& st, const std::vector<u8>& blob) {
    if (blob.empty()) {
        st.bind_null();
    } else {
        st.bind_blob(blob.data(), static_cast<u32>(blob.size()));
    }
}

int write_id_list(DT_TASK_STORE* s, STMT update_id, STMT insert_id, const std::vector<u8>& blob) {
    {
        // Each list table holds a single row, addressed as rowid 1. In a table that is still empty
        // the update matches nothing, and the insert below then creates the row, to which SQLite
        // gives rowid 1.
        Statement update(s, update_id);
        bind_id_list(update, blob);
        int ret = update.run();
        if (ret != SUCCESS || update.changes() > 0) return ret;
    }
    Statement insert(s, insert_id);
    bind_id_list(insert, blob);
    return insert.run();
}

}  // namespace

// ---- stores ----

int dt_init_task_store(void) {
    // Closing first makes it possible to start the store again in the same process. Task numbers
    // begin anew here, not when the store is shut down.
    close_all_stores();
    g_task_id_counter = 1;
    return SUCCESS;
}

int dt_uninit_task_store(void) {
    close_all_stores();
    return SUCCESS;
}

int dt_add_task_store_by_path(const char* link_path) {
    if (link_path == nullptr || link_path[0] == '\0' || strlen(link_path) > DT_STORE_LINK_PATH_MAX) {
        return ERR_INVALID_ARGUMENT;
    }
    // A second store for the same link would put two connections on one database and give its
    // tasks two owners.
    if (find_store_by_path(link_path) != nullptr) return DT_ERR_BAD_PATH;
    auto store = std::make_unique<DT_TASK_STORE>();
    store->link_path = link_path;
    // Opened before it is entered anywhere, so a failure leaves the stores as they were and the
    // new object is freed on return.
    int ret = open_store(store.get());
    if (ret != SUCCESS) return ret;
    // Pending changes are saved while the old set of stores still stands. The cursor is then reset
    // because it counts into g_stores, and the reload comes last, so that it reads the new disk as
    // well.
    save_before_change();
    reset_load_cursor();
    g_stores.push_back(std::move(store));
    ask_for_reload();
    return SUCCESS;
}

int dt_rm_task_store_by_path(const char* link_path) {
    DT_TASK_STORE* s = link_path != nullptr ? find_store_by_path(link_path) : nullptr;
    if (s == nullptr) return DT_ERR_BAD_PATH;
    save_before_change();
    reset_load_cursor();
    // The owner entries point to the store about to be destroyed, so they go first. The saving
    // above needs them, which is why it comes even earlier.
    for (const auto& entry : s->task_to_stored) g_task_store.erase(entry.first);
    s->stored_to_task.clear();
    s->task_to_stored.clear();
    close_database(s, false);
    g_stores.erase(std::find_if(g_stores.begin(), g_stores.end(), [s](const auto& p) { return p.get() == s; }));
    ask_for_reload();
    return SUCCESS;
}

int dt_close_task_file(u32 flag) {
    (void)flag;
    close_all_stores();
    return SUCCESS;
}

u32 dt_get_task_id(void) { return g_task_id_counter++; }

void dt_return_task_id(u32 task_id) {
    // Only the number handed out last can be taken back, and only while no store knows it: with
    // the counter at 6, giving back 5 makes 5 the next id again, while giving back 3 does nothing.
    if (task_id != 0 && task_id + 1 == g_task_id_counter && store_of_task(task_id) == nullptr) --g_task_id_counter;
}

// ---- whole rows ----

DT_TASK* dt_get_task_from_file(void) {
    // Hands out one row per call, disk after disk. The scanning statement stays open between
    // calls, so its place in the table is kept by SQLite and not by the cursor.
    while (g_load.store < g_stores.size()) {
        DT_TASK_STORE* s = g_stores[g_load.store].get();
        if (!g_load.in_store) {
            enter_store(s);
        } else if (g_load.generation != s->generation) {
            // The statements were renewed under the cursor: go on after the last row handed out
            // (a table scan comes in rowid order).
            g_load.generation = s->generation;
            // A renewed statement starts again from the top. If row 12 was the last one handed
            // out, rows up to 12 are stepped over by the test below and 13 is the next to be used.
            g_load.skip_until = g_load.last_rowid;
        }
        sqlite3_stmt* st = s->stmt[STMT_GET_TASK_INFO];
        int rc = st != nullptr ? sqlite3_step(st) : SQLITE_MISUSE;
        if (rc == SQLITE_ROW) {
            i64 rowid = sqlite3_column_int64(st, COL_TASK_ID);
            if (rowid <= g_load.skip_until) continue;
            // Noted before the row is judged, so a row that load_row refuses is not looked at
            // again after a renewal.
            g_load.last_rowid = rowid;
            if (load_row(s, st)) return &g_loaded_task;
            continue;
        }
        // An error ends the scan of this disk only; the rows read so far stand, and the next disk
        // is tried.
        if (rc != SQLITE_DONE) store_error(s, rc);
        // This statement is not held by a Statement object, so the reset and any pending renewal
        // are done by hand, in the same order as in its destructor.
        if (st != nullptr) sqlite3_reset(st);
        if (s->reprepare_pending) renew_statements(s);
        ++g_load.store;
        g_load.in_store = false;
    }
    // Back to the start, so the call after the null begins a new load.
    g_load = LoadCursor{};
    return nullptr;
}

int dt_save_task_to_file(DT_TASK* task) { return dt_save_tasks_to_file(&task, 1); }

int dt_save_tasks_to_file(DT_TASK* const* tasks, u32 count) {
    if (tasks == nullptr && count != 0) return ERR_INVALID_ARGUMENT;
    // Tasks are gathered by disk so that each disk is written in one transaction. Disks are
    // independent: one that fails does not undo or stop the others, and the first error is what
    // the caller gets.
    std::vector<std::pair<DT_TASK_STORE*, std::vector<DT_TASK*>>> groups;
    int first_error = SUCCESS;
    for (u32 i = 0; i < count; ++i) {
        DT_TASK* task = tasks[i];
        DT_TASK_STORE* s = task != nullptr && task->info != nullptr ? store_for_task(task) : nullptr;
        if (s == nullptr) {
            int ret = task != nullptr && task->info != nullptr ? static_cast<int>(DT_ERR_BAD_PATH) : ERR_INVALID_ARGUMENT;
            if (first_error == SUCCESS) first_error = ret;
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [s](const auto& g) { return g.first == s; });
        if (group == groups.end()) group = groups.insert(groups.end(), {s, {}});
        group->second.push_back(task);
    }
    for (const auto& group : groups) {
        int ret = save_store_rows(group.first, group.second);
        if (first_error == SUCCESS) first_error = ret;
    }
    return first_error;
}

int dt_add_task_to_file(DT_TASK* task) {
    // The string row is written from the record, so it has to be one that holds the strings.
    if (task == nullptr || task->info == nullptr || !task->info->full_info) return ERR_INVALID_ARGUMENT;
    DT_TASK_STORE* s = store_for_task(task);
    if (s == nullptr) return DT_ERR_BAD_PATH;
    std::vector<u32> assigned;
    u32 highest_before = s->highest_stored_id;
    int ret = begin_transaction(s);
    if (ret != SUCCESS) return ret;
    ret = write_task_row(s, task, &assigned);
    // Looked up again because write_task_row does not return the stored id. It can stay 0 when
    // that call failed, but then it is not used.
    u32 stored_id = 0;
    stored_id_of(s, task->info->task_id, &stored_id);
    if (ret == SUCCESS && dt_is_bt_type(task->info->type)) {
        auto* bt = static_cast<DT_BT_TASK_INFO*>(task->info);
        ret = write_bt_strings(s, bt, stored_id);
        if (ret == SUCCESS) ret = write_sub_files(s, bt, stored_id);
    } else if (ret == SUCCESS) {
        ret = write_p2sp_strings(s, static_cast<DT_P2SP_TASK_INFO*>(task->info), stored_id);
        // The gcid column was just written empty, so the flag is taken down to agree with it.
        task->info->have_gcid = 0;
    }
    ret = finish_write(s, ret, assigned, highest_before);
    if (ret == SUCCESS) task->change_flags = 0;
    return ret;
}

namespace {

// Deletes the task's row: one statement, so one transaction of its own outside a batch (its string
// and sub-file rows go with it at the commit); the id is forgotten only when it went, or in any
// case with `forget_always`.
int delete_task_row(DT_TASK* task, bool forget_always) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    u32 task_id = task->info->task_id;
    DT_TASK_STORE* s = store_of_task(task_id);
    u32 stored_id = 0;
    if (s == nullptr || !stored_id_of(s, task_id, &stored_id)) {
        // Drops an owner entry that no longer leads to a stored id.
        g_task_store.erase(task_id);
        return DT_ERR_UNKNOWN_TASK;
    }
    int ret;
    {
        Statement st(s, STMT_DELETE_TASK_INFO);
        st.bind_int(stored_id);
        ret = st.run();
    }
    if (ret == SUCCESS || forget_always) forget_task(s, task_id);
    return ret;
}

}  // namespace

// The id is forgotten even when the delete fails. The row is then still in the file, and a later
// load would bring it back under a new task id.
int dt_disable_task_in_file(DT_TASK* task) { return delete_task_row(task, true); }

int dt_delete_task_row(DT_TASK* task) { return delete_task_row(task, false); }

int dt_get_total_task_num_from_file(u32* count) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    *count = 0;
    for (auto& s : g_stores) {
        Statement st(s.get(), STMT_GET_TOTAL_TASK_NUM);
        int ret = SUCCESS;
        // Counts rows as they lie in the table, so a row that load_row would refuse is included.
        if (st.first_row(&ret)) *count += column_u32(st.handle(), 0);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

u32* dt_get_running_tasks_from_file(void) {
    memset(g_running_ids, 0, sizeof(g_running_ids));
    u32 n = 0;
    for (auto& s : g_stores) {
        std::vector<u32> stored;
        read_id_list(s.get(), STMT_GET_RUNNING_TASKS, &stored);
        for (u32 stored_id : stored) {
            if (stored_id == 0) continue;
            if (n == DT_RUNNING_TASK_NUM) return g_running_ids;
            u32 task_id = 0;
            // A stored id without a known task still takes a place, as 0, and
            // dt_load_running_tasks passes over zeros. The padding zeros of the list take none.
            g_running_ids[n++] = task_id_of(s.get(), stored_id, &task_id) ? task_id : 0;
        }
    }
    return g_running_ids;
}

int dt_save_running_tasks_to_file(const u32 ids[DT_RUNNING_TASK_NUM]) {
    if (ids == nullptr) return ERR_INVALID_ARGUMENT;
    int first_error = SUCCESS;
    for (auto& s : g_stores) {
        std::vector<u32> group;
        for (u32 i = 0; i < DT_RUNNING_TASK_NUM; ++i) {
            u32 stored_id = 0;
            // Each disk gets the ids of its own tasks, translated to its numbering. A disk without
            // running tasks is written too, so that zeros replace the set it held before.
            if (ids[i] != 0 && store_of_task(ids[i]) == s.get() && stored_id_of(s.get(), ids[i], &stored_id)) {
                group.push_back(stored_id);
            }
        }
        int ret = write_id_list(s.get(), STMT_UPDATE_RUNNING_TASK, STMT_INSERT_RUNNING_TASK,
                                ids_blob(group, kRunningSetBytes));
        if (first_error == SUCCESS) first_error = ret;
    }
    return first_error;
}

int dt_get_order_list_from_file(u32* array, u32 size_bytes) {
    if (array == nullptr) return ERR_INVALID_ARGUMENT;
    memset(array, 0, size_bytes);
    // Whole ids only: 10 bytes have room for 2. Unused places stay 0 from the memset above.
    u32 capacity = size_bytes / kIdBytes;
    u32 n = 0;
    for (auto& s : g_stores) {
        std::vector<u32> stored;
        int ret = read_id_list(s.get(), STMT_GET_ORDER_LIST, &stored);
        if (ret != SUCCESS) return ret;
        for (u32 stored_id : stored) {
            if (n == capacity) return SUCCESS;
            u32 task_id = 0;
            if (task_id_of(s.get(), stored_id, &task_id)) array[n++] = task_id;
        }
    }
    return SUCCESS;
}

int dt_save_order_list_to_file(u32 count, const u32* ids) {
    if (ids == nullptr && count != 0) return ERR_INVALID_ARGUMENT;
    int first_error = SUCCESS;
    for (auto& s : g_stores) {
        std::vector<u32> part;
        for (u32 i = 0; i < count && ids[i] != 0; ++i) {
            u32 stored_id = 0;
            // The order survives within a disk but not across disks: A1, B1, A2 is stored as A1,
            // A2 on one and B1 on the other, and reading back gives A1, A2, B1.
            if (store_of_task(ids[i]) == s.get() && stored_id_of(s.get(), ids[i], &stored_id)) part.push_back(stored_id);
        }
        int ret = write_id_list(s.get(), STMT_UPDATE_ORDER_LIST, STMT_INSERT_ORDER_LIST, ids_blob(part, 0));
        if (first_error == SUCCESS) first_error = ret;
    }
    return first_error;
}

u32 dt_get_order_list_size_from_file(void) {
    u32 total = 0;
    for (auto& s : g_stores) {
        Statement st(s.get(), STMT_GET_ORDER_LIST);
        int ret = SUCCESS;
        // Counts stored ids, whether or not a task is known for them, so it can be more than
        // dt_get_order_list_from_file will fill in. A disk that cannot be read adds nothing.
        if (st.first_row(&ret)) total += static_cast<u32>(sqlite3_column_bytes(st.handle(), 0)) / kIdBytes;
    }
    return total;
}

// ---- columns of one task ----

namespace {

// Read-back buffers, one per function: callers copy before the next call of the same function.
std::string g_path_text;
std::string g_seed_text;
std::string g_url_text;
std::string g_ref_url_text;
std::string g_name_text;
u8 g_tcid[DT_TCID_SIZE];
u8 g_gcid[DT_TCID_SIZE];
DT_BT_SUB_FILE g_sub_file;

// The store and stored id of a task its store knows.
bool locate_task(const DT_TASK* task, DT_TASK_STORE** s, u32* stored_id) {
    if (task == nullptr || task->info == nullptr) return false;
    *s = store_of_task(task->info->task_id);
    return *s != nullptr && stored_id_of(*s, task->info->task_id, stored_id);
}

// One column of the task's string row, as stored (NULs included). 0 with *found false when the
// row is missing or the column NULL; 102434 when no store knows the task.
int read_ext_column(const DT_TASK* task, STMT id, std::string* out, bool* found) {
    out->clear();
    *found = false;
    DT_TASK_STORE* s = nullptr;
    u32 stored_id = 0;
    if (!locate_task(task, &s, &stored_id)) return DT_ERR_UNKNOWN_TASK;
    Statement st(s, id);
    st.bind_int(stored_id);
    int ret = SUCCESS;
    if (!st.first_row(&ret)) return ret;
    // Asked before the value is fetched, because a conversion may change the type. An empty text
    // is not NULL and counts as found.
    if (sqlite3_column_type(st.handle(), 0) == SQLITE_NULL) return SUCCESS;
    const void* data = sqlite3_column_blob(st.handle(), 0);
    int len = sqlite3_column_bytes(st.handle(), 0);
    // Copied, since SQLite's pointer is valid only until the statement is reset at the end of this
    // function.
    if (data != nullptr && len > 0) out->assign(static_cast<const char*>(data), static_cast<size_t>(len));
    *found = true;
    return SUCCESS;
}

// The column's text in *buffer, or null when it is absent or empty.
const char* read_ext_text(const DT_TASK* task, STMT id, std::string* buffer) {
    bool found = false;
    if (read_ext_column(task, id, buffer, &found) != SUCCESS || buffer->empty()) return nullptr;
    return buffer->c_str();
}

const u8* read_ext_id(const DT_TASK* task, STMT id, u8 out[DT_TCID_SIZE]) {
    std::string bytes;
    bool found = false;
    // An id that is missing or too short gives null; this covers the empty text stored for a task
    // without a tcid. Bytes beyond DT_TCID_SIZE are ignored.
    if (read_ext_column(task, id, &bytes, &found) != SUCCESS || bytes.size() < DT_TCID_SIZE) return nullptr;
    memcpy(out, bytes.data(), DT_TCID_SIZE);
    return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Whether a stored path, joined to its volume link, stays inside the volume. A directory must
// start with '/': it is appended to the link as it is, and "C:" + "x/" would name the sibling
// "C:x". Both separators count, as in the platform's path layer.
bool stays_in_volume(const std::string& part, bool is_directory) {
    // The joined path is used as a C string and would end at such a byte, so the path used would
    // not be the one checked here.
    if (part.find('\0') != std::string::npos) return false;
    if (is_directory && part[0] != '/') return false;
    size_t start = 0;
    // Whole components are compared: "/a/../b" splits into "", "a", ".." and "b" and is refused,
    // while "/a..b" passes. The loop includes start equal to the size, where the empty part after
    // a trailing separator is looked at.
    while (start <= part.size()) {
        size_t end = start;
        while (end < part.size() && !is_separator(part[end])) ++end;
        if (part.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// The stored directory or seed path joined to the task's volume link; null when absent or when
// it would leave the volume.
const char* read_volume_path(const DT_TASK* task, STMT id, bool is_directory, std::string* out) {
    std::string part;
    bool found = false;
    if (read_ext_column(task, id, &part, &found) != SUCCESS || part.empty()) return nullptr;
    // Cannot be null here: the column was just read through the same store.
    DT_TASK_STORE* s = store_of_task(task->info->task_id);
    if (!stays_in_volume(part, is_directory)) {
        fprintf(stderr, "\ntask store %s: task %u has a stored %s that leaves the volume, taken as none\n",
                s->link_path.c_str(), task->info->task_id, is_directory ? "directory" : "seed path");
        return nullptr;
    }
    *out = s->link_path;
    // A seed path may be stored without a leading slash and gets one, so "s/a.torrent" is joined
    // to "/v/C:" as "/v/C:/s/a.torrent". A folder without the slash was refused above.
    if (!is_directory && part[0] != '/') *out += '/';
    *out += part;
    return out->c_str();
}

int read_user_data(const DT_TASK* task, u8* buffer, u32* len) {
    if (task == nullptr || task->info == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    if (!task->info->have_user_data) return DT_ERR_BAD_USER_DATA;
    std::string blob;
    bool found = false;
    int ret = read_ext_column(task, STMT_GET_TASK_USER_DATA, &blob, &found);
    if (ret != SUCCESS) return ret;
    if (blob.empty()) return DT_ERR_BAD_USER_DATA;
    u32 size = static_cast<u32>(blob.size());
    // A caller that does not know the size passes a null buffer or a short one, gets the size in
    // *len together with this error, and asks again.
    if (buffer == nullptr || *len < size) {
        *len = size;
        return DT_ERR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, blob.data(), size);
    *len = size;
    return SUCCESS;
}

enum class BindAs { TEXT, BLOB };

// An update of one string-row column: the value, then the stored id. 102434 also when the task
// has no string row, so a lost write is never taken for a done one.
int update_ext_column(DT_TASK* task, STMT id, const void* value, u32 len, BindAs kind) {
    if (task == nullptr || task->info == nullptr || (value == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    DT_TASK_STORE* s = nullptr;
    u32 stored_id = 0;
    if (!locate_task(task, &s, &stored_id)) return DT_ERR_UNKNOWN_TASK;
    Statement st(s, id);
    // The kind decides only the type SQLite stores; the bytes are the same, since the length is
    // explicit in both cases.
    if (kind == BindAs::TEXT) {
        st.bind_text(value, len);
    } else {
        st.bind_blob(value, len);
    }
    st.bind_int(stored_id);
    int ret = st.run();
    if (ret == SUCCESS && st.changes() == 0) return DT_ERR_UNKNOWN_TASK;
    return ret;
}

int update_path_column(DT_TASK* task, const char* path, u32 len) {
    if (task == nullptr || task->info == nullptr || path == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK_STORE* s = nullptr;
    u32 stored_id = 0;
    if (!locate_task(task, &s, &stored_id)) return DT_ERR_UNKNOWN_TASK;
    const char* relative = nullptr;
    u32 relative_len = 0;
    // The store has to be found first, because its link is what the path is checked against and
    // shortened by.
    int ret = relative_path(s, path, len, &relative, &relative_len);
    if (ret != SUCCESS) return ret;
    return update_ext_column(task, STMT_UPDATE_TASK_PATH, relative, relative_len, BindAs::TEXT);
}

// ---- sub-file rows ----

// The stored selection, ascending; indexes no u16 entry can hold are left out.
int read_selection(DT_TASK_STORE* s, u32 stored_id, std::vector<u16>* out) {
    out->clear();
    Statement st(s, STMT_GET_BT_NEED_DL_INDEX_ARRAY);
    st.bind_int(stored_id);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        i64 index = sqlite3_column_int64(st.handle(), 0);
        // DT_BT_SUB_FILE_EMPTY itself is left out along with the values above it, so it cannot
        // appear as an index in the list.
        if (index >= 0 && index < DT_BT_SUB_FILE_EMPTY) out->push_back(static_cast<u16>(index));
    }
    return rc == SQLITE_DONE ? SUCCESS : store_error(s, rc);
}

int delete_sub_file(DT_TASK_STORE* s, u32 stored_id, u16 index) {
    Statement st(s, STMT_DELETE_BT_SUB_FILE);
    st.bind_int(stored_id);
    st.bind_int(index);
    return st.run();
}

int insert_empty_sub_file(DT_TASK_STORE* s, u32 stored_id, u16 index) {
    Statement st(s, STMT_INSERT_BT_SUB_FILE);
    st.bind_int(stored_id);
    st.bind_int(index);
    for (int i = 0; i < 4; ++i) st.bind_int(0);  // status, file size, downloaded size, fail code
    return st.run();
}

// Walks both ascending lists together: an index only in the old one is deleted, one only in the
// new one inserted.
int apply_selection(DT_TASK_STORE* s, u32 stored_id, const std::vector<u16>& old_set, const std::vector<u16>& new_set) {
    size_t o = 0, n = 0;
    int ret = SUCCESS;
    // Old 1, 3, 5 and new 3, 4: 1 is deleted, 3 is in both and left alone, 4 is inserted, and 5 is
    // deleted once the new list is used up. A row that stays keeps its status and downloaded size.
    while (ret == SUCCESS && (o < old_set.size() || n < new_set.size())) {
        if (n == new_set.size() || (o < old_set.size() && old_set[o] < new_set[n])) {
            ret = delete_sub_file(s, stored_id, old_set[o++]);
        } else if (o == old_set.size() || new_set[n] < old_set[o]) {
            ret = insert_empty_sub_file(s, stored_id, new_set[n++]);
        } else {
            ++o;
            ++n;
        }
    }
    return ret;
}

int write_magnet_info(DT_TASK_STORE* s, const DT_BT_TASK_INFO* b, u32 stored_id) {
    {
        // Writes just the columns that the torrent decides, so the state and the times in the row
        // stay as they are. The scope ends this use before the name takes its own statement.
        Statement st(s, STMT_UPDATE_BT_MAGNET_TASK_INFO);
        st.bind_flag(b->correct_filename);
        st.bind_u64(b->file_size);
        st.bind_int(b->need_dl_num);
        st.bind_int(b->file_name_len);
        st.bind_int(b->total_file_num);
        st.bind_int(b->file_name_eigenvalue);
        st.bind_int(stored_id);
        int ret = st.run();
        if (ret != SUCCESS) return ret;
    }
    if (b->have_name) {
        if (b->file_name == nullptr) return ERR_INVALID_ARGUMENT;
        Statement st(s, STMT_UPDATE_TASK_NAME);
        st.bind_text(b->file_name, b->file_name_len);
        st.bind_int(stored_id);
        int ret = st.run();
        if (ret != SUCCESS) return ret;
    }
    // The sub-files of a magnet task usually have no rows before this, so here the update matches
    // nothing and the insert does the work.
    return write_sub_files(s, b, stored_id);
}

}  // namespace

const char* dt_get_task_file_path_from_file(DT_TASK* task) {
    return read_volume_path(task, STMT_GET_TASK_PATH, true, &g_path_text);
}

const char* dt_get_task_seed_file_from_file(DT_TASK* task) {
    return read_volume_path(task, STMT_GET_SEED_PATH, false, &g_seed_text);
}

const char* dt_get_task_url_from_file(DT_TASK* task) { return read_ext_text(task, STMT_GET_TASK_URL, &g_url_text); }

const char* dt_get_task_ref_url_from_file(DT_TASK* task) {
    return read_ext_text(task, STMT_GET_TASK_REF_URL, &g_ref_url_text);
}

const char* dt_get_task_file_name_from_file(DT_TASK* task) {
    return read_ext_text(task, STMT_GET_TASK_NAME, &g_name_text);
}

const u8* dt_get_task_tcid_from_file(DT_TASK* task) { return read_ext_id(task, STMT_GET_TASK_TCID, g_tcid); }

const u8* dt_get_task_gcid_from_file(DT_TASK* task) { return read_ext_id(task, STMT_GET_TASK_GCID, g_gcid); }

int dt_get_p2sp_task_user_data_from_file(DT_TASK* task, u8* buffer, u32* len) {
    return read_user_data(task, buffer, len);
}

int dt_get_bt_task_user_data_from_file(DT_TASK* task, u8* buffer, u32* len) {
    return read_user_data(task, buffer, len);
}

int dt_save_p2sp_task_name_to_file(DT_TASK* task, const char* name, u32 len) {
    return update_ext_column(task, STMT_UPDATE_TASK_NAME, name, len, BindAs::TEXT);
}

int dt_save_bt_task_name_to_file(DT_TASK* task, const char* name, u32 len) {
    return update_ext_column(task, STMT_UPDATE_TASK_NAME, name, len, BindAs::TEXT);
}

int dt_save_p2sp_task_user_data_to_file(DT_TASK* task, const u8* blob, u32 len) {
    return update_ext_column(task, STMT_UPDATE_TASK_USER_DATA, blob, len, BindAs::BLOB);
}

int dt_save_bt_task_user_data_to_file(DT_TASK* task, const u8* blob, u32 len) {
    return update_ext_column(task, STMT_UPDATE_TASK_USER_DATA, blob, len, BindAs::TEXT);
}

int dt_save_p2sp_task_tcid_to_file(DT_TASK* task, const u8 tcid[DT_TCID_SIZE]) {
    if (tcid == nullptr) return ERR_INVALID_ARGUMENT;
    // Stored as a blob here but as text when the task was added; reading goes through
    // sqlite3_column_blob, which gives the same bytes for both.
    return update_ext_column(task, STMT_UPDATE_TASK_TCID, tcid, DT_TCID_SIZE, BindAs::BLOB);
}

int dt_save_p2sp_task_gcid_to_file(DT_TASK* task, const u8 gcid[DT_TCID_SIZE]) {
    if (gcid == nullptr) return ERR_INVALID_ARGUMENT;
    return update_ext_column(task, STMT_UPDATE_TASK_GCID, gcid, DT_TCID_SIZE, BindAs::BLOB);
}

int dt_save_p2sp_task_path_to_file(DT_TASK* task, const char* path, u32 len) {
    return update_path_column(task, path, len);
}

int dt_save_bt_task_path_to_file(DT_TASK* task, const char* path, u32 len) {
    return update_path_column(task, path, len);
}

// ---- BitTorrent sub-files ----

u16* dt_get_task_bt_need_dl_file_index_array(DT_TASK* task) {
    DT_TASK_STORE* s = nullptr;
    u32 stored_id = 0;
    if (!locate_task(task, &s, &stored_id) || task->info->need_dl_num == 0) return nullptr;
    std::vector<u16> selection;
    if (read_selection(s, stored_id, &selection) != SUCCESS) return nullptr;
    // The array has need_dl_num entries whatever the table holds: with 4 expected and 2 and 7
    // stored it is 2, 7, 0, 0, and surplus rows are cut off. Callers can therefore loop up to
    // need_dl_num.
    u32 count = task->info->need_dl_num;
    void* block = nullptr;
    if (yb_malloc(count * sizeof(u16), &block) != SUCCESS) return nullptr;
    u16* array = static_cast<u16*>(block);
    memset(array, 0, count * sizeof(u16));
    std::copy_n(selection.begin(), std::min<size_t>(count, selection.size()), array);
    return array;
}

// The counterpart of the yb_malloc above; the caller owns the array until it is handed back here.
void dt_release_task_bt_need_dl_file_index_array(u16* array) { yb_free(array); }

DT_BT_SUB_FILE* dt_get_task_bt_sub_file_from_file(u32 task_id, u32 file_index) {
    DT_TASK_STORE* s = store_of_task(task_id);
    u32 stored_id = 0;
    if (s == nullptr || !stored_id_of(s, task_id, &stored_id)) return nullptr;
    Statement st(s, STMT_GET_BT_SUB_FILE);
    st.bind_int(stored_id);
    st.bind_int(file_index);
    int ret = SUCCESS;
    // Null stands for a missing row as well as for a failed read. A found row is returned in one
    // shared buffer that the next call overwrites.
    if (!st.first_row(&ret)) return nullptr;
    // Columns: task_id, file_index, status, file_size, download_data_size, fail_code.
    g_sub_file.file_index = static_cast<u16>(column_u32(st.handle(), 1));
    g_sub_file.status = static_cast<u16>(column_u32(st.handle(), 2));
    g_sub_file.file_size = column_u64(st.handle(), 3);
    g_sub_file.download_data_size = column_u64(st.handle(), 4);
    g_sub_file.fail_code = column_u32(st.handle(), 5);
    return &g_sub_file;
}

int dt_set_task_bt_sub_file_to_file(DT_TASK* task, const DT_BT_SUB_FILE* sub_file) {
    if (task == nullptr || task->info == nullptr || sub_file == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK_STORE* s = nullptr;
    u32 stored_id = 0;
    if (!locate_task(task, &s, &stored_id)) return DT_ERR_UNKNOWN_TASK;
    Statement st(s, STMT_UPDATE_BT_SUB_FILE);
    st.bind_int(sub_file->status);
    st.bind_u64(sub_file->download_data_size);
    st.bind_int(sub_file->fail_code);
    st.bind_int(stored_id);
    st.bind_int(sub_file->file_index);
    // A sub-file without a row is no error here: the update matches nothing and the result is
    // still 0.
    return st.run();
}

namespace {

// The task serves only to choose the disk; the step then covers that store as a whole.
int on_task_store(DT_TASK* task, int (*step)(DT_TASK_STORE*)) {
    DT_TASK_STORE* s = nullptr;
    u32 stored_id = 0;
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    if (!locate_task(task, &s, &stored_id)) return DT_ERR_UNKNOWN_TASK;
    return step(s);
}

}  // namespace

// Until the end call, single statements on this disk, such as row deletes and column updates,
// share one transaction. Functions that begin their own must not be called in between:
// begin_transaction would roll the batch back first. These are the whole-row saves, the adding of
// a task, the selection change and the magnet update.
int dt_begin_task_file_batch(DT_TASK* task) { return on_task_store(task, begin_transaction); }

int dt_end_task_file_batch(DT_TASK* task) { return on_task_store(task, end_transaction); }

int dt_save_bt_task_need_dl_file_change_to_file(DT_TASK* task, const u16* indexes, u32 count) {
    if (task == nullptr || task->info == nullptr || (indexes == nullptr && count != 0)) return ERR_INVALID_ARGUMENT;
    DT_TASK_STORE* s = nullptr;
    u32 stored_id = 0;
    if (!locate_task(task, &s, &stored_id)) return DT_ERR_UNKNOWN_TASK;
    std::vector<u16> old_set;
    int ret = read_selection(s, stored_id, &old_set);
    if (ret != SUCCESS) return ret;
    // The walk needs both lists ascending and without repeats.
    std::vector<u16> new_set(indexes, indexes + count);
    // Sorting also serves callers that pass the indexes in any order: 5, 1, 5 becomes 1, 5.
    std::sort(new_set.begin(), new_set.end());
    new_set.erase(std::unique(new_set.begin(), new_set.end()), new_set.end());
    ret = begin_transaction(s);
    if (ret != SUCCESS) return ret;
    ret = apply_selection(s, stored_id, old_set, new_set);
    // No task ids are handed out here, so there is nothing to take back and the highest id is
    // passed as it stands.
    return finish_write(s, ret, {}, s->highest_stored_id);
}

int dt_update_bt_magnet_task_info_to_file(DT_TASK* task) {
    // Name and sub-files are written from memory, so the record must be a full BT one; a record
    // from dt_get_task_from_file has full_info 0 and is refused.
    if (task == nullptr || task->info == nullptr || !task->info->full_info || !dt_is_bt_type(task->info->type)) {
        return ERR_INVALID_ARGUMENT;
    }
    DT_TASK_STORE* s = nullptr;
    u32 stored_id = 0;
    if (!locate_task(task, &s, &stored_id)) return DT_ERR_UNKNOWN_TASK;
    int ret = begin_transaction(s);
    if (ret != SUCCESS) return ret;
    ret = write_magnet_info(s, static_cast<const DT_BT_TASK_INFO*>(task->info), stored_id);
    return finish_write(s, ret, {}, s->highest_stored_id);
}

// The database is created and checked when its disk is added, so this step and the next have
// nothing left to do.
int dt_create_task_file(void) { return SUCCESS; }
int dt_check_task_file(void) { return SUCCESS; }
int dt_stop_clear_task_file(void) { return SUCCESS; }
int dt_recover_file(void) { return 1; }
// The total is counted from the rows whenever it is asked for, so there is no number to store.
int dt_save_total_task_num_to_file(u32 total) {
    (void)total;
    return SUCCESS;
}
void dt_clear_task_file_impl(void) {}
