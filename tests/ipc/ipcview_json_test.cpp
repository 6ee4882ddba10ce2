// ipcview's JSON document against what the kernel reports of real resources in a private IPC
// namespace: every member of every resource, read back through a JSON parser and held
// against /proc/sysvipc and the control calls, in its documented order; owners without
// names and names with bytes that need escaping; times not set; sizes past 32 bits; limits
// and summaries; the record of one resource of each facility; resources the caller may not
// read; and the failures that the columns report, with the same messages and statuses.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/ipcview_env.h"

namespace ipctest {
namespace {

using harness::show;
// Ordered, so that the order of the members can be checked too.
using json = nlohmann::ordered_json;

// A row of /proc/sysvipc/NAME: its columns by their names in the header line.
using proc_row = std::map<std::string, std::string>;

// The lines of `text`, each without its newline.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The words of `line`, split at blanks.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    for (size_t at = line.find_first_not_of(' '); at != line.npos;
         at = line.find_first_not_of(' ', at)) {
        size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::vector<proc_row> proc_table(const char *name) {
    std::vector<std::string> lines =
        lines_of(harness::read_file(std::string("/proc/sysvipc/") + name));
    std::vector<proc_row> rows;
    if (lines.empty()) return rows;
    std::vector<std::string> columns = words_of(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> fields = words_of(lines[i]);
        EXPECT_EQ(fields.size(), columns.size()) << name << ": " << lines[i];
        proc_row row;
        for (size_t c = 0; c < columns.size() && c < fields.size(); ++c)
            row[columns[c]] = fields[c];
        rows.push_back(row);
    }
    return rows;
}

// What a facility's listing is checked against: its /proc table, the column there that
// holds the identifier, the list's name in the document and the members of one resource.
struct facility_shape {
    const char *member; // of the document
    const char *option;
    const char *proc;
    const char *id_column;
    const char *list;
    std::vector<std::string> keys; // of one resource, in order
};

const std::vector<std::string> perm_keys = {"key", "id", "owner", "creator", "mode", "permissions"};

std::vector<std::string> with_perm_keys(std::vector<std::string> rest) {
    std::vector<std::string> keys = perm_keys;
    keys.insert(keys.end(), rest.begin(), rest.end());
    return keys;
}

const facility_shape shm_shape{
    "shared_memory",
    "-m",
    "shm",
    "shmid",
    "segments",
    with_perm_keys({"size", "attach_count", "creator_pid", "last_pid", "attach_time",
                    "attach_time_utc", "detach_time", "detach_time_utc", "change_time",
                    "change_time_utc", "destroy", "locked"})};
const facility_shape sem_shape{
    "semaphores",
    "-s",
    "sem",
    "semid",
    "arrays",
    with_perm_keys({"semaphore_count", "operation_time", "operation_time_utc", "change_time",
                    "change_time_utc"})};
const facility_shape msg_shape{
    "message_queues",
    "-q",
    "msg",
    "msqid",
    "queues",
    with_perm_keys({"bytes", "messages", "max_bytes", "last_send_pid", "last_receive_pid",
                    "send_time", "send_time_utc", "receive_time", "receive_time_utc", "change_time",
                    "change_time_utc"})};

// A member of a resource that /proc shows too: its JSON pointer, its column and its kind.
enum class kind { number, octal, time };
struct proc_column {
    const char *pointer;
    const char *column;
    kind how;
};

const proc_column perm_columns[] = {
    {"/key", "key", kind::number},          {"/id", "", kind::number}, // the identifier column
    {"/mode", "perms", kind::octal},        {"/owner/uid", "uid", kind::number},
    {"/owner/gid", "gid", kind::number},    {"/creator/uid", "cuid", kind::number},
    {"/creator/gid", "cgid", kind::number},
};
const proc_column shm_columns[] = {
    {"/size", "size", kind::number},        {"/attach_count", "nattch", kind::number},
    {"/creator_pid", "cpid", kind::number}, {"/last_pid", "lpid", kind::number},
    {"/attach_time", "atime", kind::time},  {"/detach_time", "dtime", kind::time},
    {"/change_time", "ctime", kind::time},
};
const proc_column sem_columns[] = {
    {"/semaphore_count", "nsems", kind::number},
    {"/operation_time", "otime", kind::time},
    {"/change_time", "ctime", kind::time},
};
const proc_column msg_columns[] = {
    {"/bytes", "cbytes", kind::number},        {"/messages", "qnum", kind::number},
    {"/last_send_pid", "lspid", kind::number}, {"/last_receive_pid", "lrpid", kind::number},
    {"/send_time", "stime", kind::time},       {"/receive_time", "rtime", kind::time},
    {"/change_time", "ctime", kind::time},
};

std::string utc_text(time_t when) {
    return utc_strftime(when, "%Y-%m-%dT%H:%M:%SZ");
}

// The JSON value that a /proc column's text must give.
json proc_value(const std::string &text, kind how) {
    if (how == kind::octal) return std::stoull(text, nullptr, 8);
    if (how == kind::time && text == "0") return nullptr;
    if (text.starts_with("-")) return std::stoll(text);
    return std::stoull(text);
}

// The names of a passwd or group file by their ids.
std::map<unsigned, std::string> names_in(const std::string &file) {
    std::map<unsigned, std::string> names;
    for (const std::string &line : lines_of(file)) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        size_t third = line.find(':', second + 1);
        names[unsigned(std::stoul(line.substr(second + 1, third - second - 1)))] =
            line.substr(0, first);
    }
    return names;
}

json name_or_null(const std::map<unsigned, std::string> &names, const json &id) {
    auto it = names.find(id.get<unsigned>());
    return it == names.end() ? json(nullptr) : json(it->second);
}

std::vector<std::string> keys_of(const json &object) {
    std::vector<std::string> keys;
    for (const auto &item : object.items()) keys.push_back(item.key());
    return keys;
}

class IpcviewJson : public IpcviewTest {
  protected:
    // Runs ipcview with `args`, which must succeed silently, and parses what it printed.
    json document(const std::vector<std::string> &args) {
        harness::Result r = view(args);
        std::string line = command(args);
        EXPECT_EQ(r.err, "") << line;
        EXPECT_EQ(r.status, 0) << line;
        return parse(r.out, line);
    }

    static std::string command(const std::vector<std::string> &args) {
        std::string line = "ipcview";
        for (const auto &a : args) line += " " + a;
        return line;
    }

    static json parse(const std::string &out, const std::string &what) {
        json doc = json::parse(out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << what << " printed no JSON document: " << show(out);
        EXPECT_TRUE(out.ends_with("}\n")) << what << ": " << show(out);
        return doc;
    }

    // Holds every resource of `shape`'s list in `doc` against the kernel's /proc table: the
    // same resources, each member equal, in the documented order, names as the test's user
    // and group files give them.
    void expect_listing(const json &doc, const facility_shape &shape,
                        std::span<const proc_column> columns) {
        ASSERT_TRUE(doc.contains(shape.member)) << doc.dump();
        const json &list = doc.at(shape.member).at(shape.list);
        std::vector<proc_row> rows = proc_table(shape.proc);
        ASSERT_EQ(list.size(), rows.size()) << shape.member << ": " << list.dump();
        for (size_t i = 0; i < rows.size(); ++i) expect_resource(list[i], shape, columns, rows[i]);
    }

    void expect_resource(const json &res, const facility_shape &shape,
                         std::span<const proc_column> columns, const proc_row &row) {
        std::string what = std::string(shape.member) + " " + row.at(shape.id_column);
        EXPECT_EQ(keys_of(res), shape.keys) << what;
        std::vector<proc_column> all(std::begin(perm_columns), std::end(perm_columns));
        all.insert(all.end(), columns.begin(), columns.end());
        for (const proc_column &c : all) {
            const char *column = *c.column ? c.column : shape.id_column;
            json want = proc_value(row.at(column), c.how);
            json got = res.value(json::json_pointer(c.pointer), json("<missing>"));
            EXPECT_EQ(got, want) << what << ": " << c.pointer << " against " << column;
            if (c.how == kind::time) {
                std::string utc = std::string(c.pointer + 1) + "_utc";
                json text = want.is_null() ? json(nullptr) : json(utc_text(want.get<time_t>()));
                EXPECT_EQ(res.value(utc, json("<missing>")), text) << what << ": " << utc;
            }
        }
        EXPECT_EQ(res["permissions"], res["mode"].get<unsigned>() & 0777) << what;
        auto users = names_in(passwd), groups = names_in(group);
        for (const char *who : {"owner", "creator"}) {
            const json &account = res[who];
            EXPECT_EQ(keys_of(account), (std::vector<std::string>{"uid", "user", "gid", "group"}))
                << what << " " << who;
            EXPECT_EQ(account["user"], name_or_null(users, account["uid"])) << what << " " << who;
            EXPECT_EQ(account["group"], name_or_null(groups, account["gid"])) << what << " " << who;
        }
    }
};

shmid_ds shm_stat(int id) {
    shmid_ds ds{};
    EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0) << "shm " << id << ": " << strerror(errno);
    return ds;
}

void set_owner(int id, uid_t uid, gid_t gid) {
    shmid_ds ds = shm_stat(id);
    ds.shm_perm.uid = uid;
    ds.shm_perm.gid = gid;
    EXPECT_EQ(shmctl(id, IPC_SET, &ds), 0) << strerror(errno);
}

// Segments, arrays and queues that show every member's cases:
// shared memory: alice's, attached and detached; one never attached whose owner has no
//   passwd or group entry; one locked, attached and removed, so marked for destruction;
// semaphores: alice's array of three after one operation, and one never operated on, whose
//   key has its top bit set;
// message queues: one holding two of three messages of 100 bytes sent, one received, and
//   an empty one.
class JsonScene : public IpcviewJson {
  protected:
    void SetUp() override {
        IpcviewJson::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        int plain = shmget(0x1234abcd, 3 * 4096, IPC_CREAT | 0640);
        ASSERT_GE(plain, 0) << strerror(errno);
        set_owner(plain, 1001, 1001);
        void *p = shmat(plain, nullptr, 0);
        ASSERT_NE(p, reinterpret_cast<void *>(-1)) << strerror(errno);
        ASSERT_EQ(shmdt(p), 0);
        int idle = shmget(IPC_PRIVATE, 100, IPC_CREAT | 0600);
        ASSERT_GE(idle, 0) << strerror(errno);
        set_owner(idle, 4242, 4343);
        int doomed = shmget(-5, 4096, IPC_CREAT | 0660);
        ASSERT_GE(doomed, 0) << strerror(errno);
        ASSERT_EQ(shmctl(doomed, SHM_LOCK, nullptr), 0) << strerror(errno);
        void *q = shmat(doomed, nullptr, SHM_RDONLY);
        ASSERT_NE(q, reinterpret_cast<void *>(-1)) << strerror(errno);
        // The programs that the test starts must not attach and detach it on their way.
        ASSERT_EQ(madvise(q, 4096, MADV_DONTFORK), 0) << strerror(errno);
        ASSERT_EQ(shmctl(doomed, IPC_RMID, nullptr), 0);

        sem = semget(0x5e, 3, IPC_CREAT | 0644);
        ASSERT_GE(sem, 0) << strerror(errno);
        semid_ds sds{};
        ASSERT_EQ(semctl(sem, 0, IPC_STAT, &sds), 0);
        sds.sem_perm.uid = 1001;
        ASSERT_EQ(semctl(sem, 0, IPC_SET, &sds), 0) << strerror(errno);
        sembuf up{1, 2, 0};
        ASSERT_EQ(semop(sem, &up, 1), 0) << strerror(errno);
        ASSERT_GE(semget(key_t(0xdeadbeef), 1, IPC_CREAT | 0600), 0) << strerror(errno);

        msq = msgget(0x77, IPC_CREAT | 0620);
        ASSERT_GE(msq, 0) << strerror(errno);
        struct {
            long type;
            char text[100];
        } message{1, {}};
        for (int i = 0; i < 3; ++i) ASSERT_EQ(msgsnd(msq, &message, 100, 0), 0) << strerror(errno);
        ASSERT_EQ(msgrcv(msq, &message, 100, 0, 0), 100) << strerror(errno);
        ASSERT_GE(msgget(0x78, IPC_CREAT | 0600), 0) << strerror(errno);
    }

    int sem = -1, msq = -1;
};

TEST_F(JsonScene, EveryMemberAgainstTheKernel) {
    json doc = document({"--json"});
    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"shared_memory", "semaphores", "message_queues"}));
    for (const char *member : {"shared_memory", "semaphores", "message_queues"})
        EXPECT_EQ(keys_of(doc[member]).size(), 1u) << member << ": no limits or summary asked";
    expect_listing(doc, shm_shape, shm_columns);
    expect_listing(doc, sem_shape, sem_columns);
    expect_listing(doc, msg_shape, msg_columns);

    // What /proc does not show, from the control calls.
    for (const json &seg : doc["shared_memory"]["segments"]) {
        shmid_ds ds = shm_stat(seg["id"].get<int>());
        EXPECT_EQ(seg["mode"], ds.shm_perm.mode) << seg.dump();
        EXPECT_EQ(seg["destroy"], bool(ds.shm_perm.mode & SHM_DEST)) << seg.dump();
        EXPECT_EQ(seg["locked"], bool(ds.shm_perm.mode & SHM_LOCKED)) << seg.dump();
    }
    const json &segs = doc["shared_memory"]["segments"];
    ASSERT_EQ(segs.size(), 3u);
    // The owner without entries, and the segment marked for destruction.
    EXPECT_EQ(segs[1]["owner"], json::parse(R"({"uid":4242,"user":null,"gid":4343,"group":null})"));
    EXPECT_EQ(segs[1]["attach_time"], nullptr);
    EXPECT_EQ(segs[2]["destroy"], true);
    EXPECT_EQ(segs[2]["locked"], true);
    EXPECT_EQ(segs[0]["destroy"], false);
    // A removed segment's key is gone; a key with the top bit set is negative.
    EXPECT_EQ(segs[0]["key"], 0x1234abcd);
    EXPECT_EQ(segs[2]["key"], 0);
    EXPECT_EQ(doc["semaphores"]["arrays"][1]["key"], -559038737);
    msqid_ds qds{};
    ASSERT_EQ(msgctl(msq, IPC_STAT, &qds), 0);
    EXPECT_EQ(doc["message_queues"]["queues"][0]["max_bytes"], qds.msg_qbytes);
    EXPECT_EQ(doc["message_queues"]["queues"][0]["bytes"], 200);
    EXPECT_EQ(doc["semaphores"]["arrays"][1]["operation_time"], nullptr);
}

// JSON has no columns to choose: the listing formats all give the whole document, and -J is
// --json.
TEST_F(JsonScene, ListingFormatsGiveTheSameDocument) {
    harness::Result whole = view({"--json"});
    ASSERT_EQ(whole.status, 0);
    for (std::vector<std::string> args : {std::vector<std::string>{"-J"},
                                          {"-t", "-J"},
                                          {"--json", "-p"},
                                          {"-J", "-c"},
                                          {"-a", "-J", "-t", "-p"},
                                          {"-q", "-J", "-s", "-m"}}) {
        harness::Result r = view(args);
        EXPECT_EQ(r.out, whole.out)
            << command(args) << "\n  got:  " << show(r.out) << "\n  want: " << show(whole.out);
        EXPECT_EQ(r.err, "") << command(args);
        EXPECT_EQ(r.status, 0) << command(args);
    }
    // A selection keeps its facilities only, in the fixed order.
    json doc = document({"-J", "-q", "-m"});
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"shared_memory", "message_queues"}));
}

// Names are the databases' bytes, as JSON strings: quotes, backslashes and control characters
// escaped, valid UTF-8 kept, and each byte that is not UTF-8 turned into U+FFFD.
TEST_F(IpcviewJson, NamesAreEscaped) {
    struct name_case {
        uid_t uid;
        std::string bytes;   // in /etc/passwd and /etc/group
        std::string decoded; // what a JSON parser reads back
        std::string written; // what the document holds
    };
    const name_case cases[] = {
        {2001, "quo\"te", "quo\"te", R"("quo\"te")"},
        {2002, "back\\slash", "back\\slash", R"("back\\slash")"},
        {2003, "ctl\x01\x1f\x7f", "ctl\x01\x1f\x7f", R"("ctl\u0001\u001f\u007f")"},
        {2004, "tab\tbs\b", "tab\tbs\b", R"("tab\tbs\b")"},
        {2005, "j\xc3\xbcrgen\xe2\x82\xac", "j\xc3\xbcrgen\xe2\x82\xac",
         "\"j\xc3\xbcrgen\xe2\x82\xac\""},
        {2006, "c1\xc2\x85", "c1\xc2\x85", R"("c1\u0085")"},
        // A stray continuation byte, a lead byte without its tail, an overlong form, a
        // surrogate and a byte that UTF-8 never uses.
        {2007, "x\x80y\xc3", "x\xef\xbf\xbdy\xef\xbf\xbd", R"("x\ufffdy\ufffd")"},
        {2008, "o\xc0\xafs\xed\xa0\x80\xff",
         "o\xef\xbf\xbd\xef\xbf\xbds\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         R"("o\ufffd\ufffds\ufffd\ufffd\ufffd\ufffd")"},
        // Overlong three-byte form, past U+10FFFF, and a four-byte character that is valid.
        {2009, "v\xe0\x80\xafw\xf4\x90\x80\x80\xf0\x9f\x98\x80",
         "v\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdw\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
         "\xf0\x9f\x98\x80",
         "\"v\\ufffd\\ufffd\\ufffdw\\ufffd\\ufffd\\ufffd\\ufffd\xf0\x9f\x98\x80\""},
    };
    passwd = "root:x:0:0:root:/root:/bin/sh\n";
    group = "root:x:0:\n";
    for (const name_case &c : cases) {
        passwd += c.bytes + ":x:" + std::to_string(c.uid) + ":0::/:/bin/sh\n";
        group += c.bytes + ":x:" + std::to_string(c.uid) + ":\n";
        int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        ASSERT_GE(id, 0) << strerror(errno);
        set_owner(id, c.uid, c.uid);
    }
    harness::Result r = view({"-m", "--json"});
    json doc = parse(r.out, "ipcview -m --json");
    const json &segs = doc["shared_memory"]["segments"];
    ASSERT_EQ(segs.size(), std::size(cases)) << show(r.out);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const name_case &c = cases[i];
        EXPECT_EQ(segs[i]["owner"]["uid"], c.uid);
        EXPECT_EQ(segs[i]["owner"]["user"], c.decoded) << show(c.bytes);
        EXPECT_EQ(segs[i]["owner"]["group"], c.decoded) << show(c.bytes);
        EXPECT_NE(r.out.find("\"user\": " + c.written), r.out.npos)
            << show(c.bytes) << " should be written " << c.written << "\n  got: " << show(r.out);
    }
}

// Sizes past 32 bits come whole: a segment of 5 GiB and 5 bytes, where a 64-bit program can
// ask for one; a 32-bit one asks for the largest size it can name, past the signed range.
TEST_F(IpcviewJson, SizesPast32Bits) {
    const unsigned long long size = sizeof(size_t) >= 8 ? (5ull << 30) + 5 : 0xfffff000ull;
    int id = shmget(IPC_PRIVATE, size_t(size), IPC_CREAT | 0600);
    ASSERT_GE(id, 0) << strerror(errno);
    json doc = document({"-m", "-J", "-u"});
    expect_listing(doc, shm_shape, shm_columns);
    const json &seg = doc["shared_memory"]["segments"][0];
    EXPECT_EQ(seg["size"], size);
    EXPECT_EQ(seg["size"], shm_stat(id).shm_segsz);
    shm_info usage{};
    ASSERT_GE(shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&usage)), 0);
    EXPECT_EQ(doc["shared_memory"]["summary"]["pages_allocated"], usage.shm_tot);
    EXPECT_EQ(usage.shm_tot, (size + 4095) / 4096);
}

// -l and -u add the limits and the summary to the list, in either order and together; the
// values are those of the control calls.
TEST_F(JsonScene, LimitsAndSummary) {
    kernel_setting("shmmax", "18446744073709551615");
    kernel_setting("shmall", "4294967297");
    kernel_setting("shmmni", "4000");
    kernel_setting("sem", "250 32000 32 128");
    kernel_setting("msgmax", "9000");
    shminfo shm_limits{};
    shm_info shm_usage{};
    ASSERT_GE(shmctl(0, IPC_INFO, reinterpret_cast<shmid_ds *>(&shm_limits)), 0);
    ASSERT_GE(shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&shm_usage)), 0);
    seminfo sem_limits{}, sem_usage{};
    ASSERT_GE(semctl(0, 0, IPC_INFO, &sem_limits), 0);
    ASSERT_GE(semctl(0, 0, SEM_INFO, &sem_usage), 0);
    msginfo msg_limits{}, msg_usage{};
    ASSERT_GE(msgctl(0, IPC_INFO, reinterpret_cast<msqid_ds *>(&msg_limits)), 0);
    ASSERT_GE(msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds *>(&msg_usage)), 0);
    if (sizeof(long) == 8) {
        // A 32-bit program gets the kernel's compatibility record, cut to 32 bits.
        EXPECT_EQ(shm_limits.shmmax, 18446744073709551615ull);
        EXPECT_EQ(shm_limits.shmall, 4294967297ull);
    }
    const json limits = {
        {"shared_memory",
         {{"max_segments", shm_limits.shmmni},
          {"max_segment_size", shm_limits.shmmax},
          {"min_segment_size", shm_limits.shmmin},
          {"max_total_pages", shm_limits.shmall},
          {"page_size", sysconf(_SC_PAGESIZE)}}},
        {"semaphores",
         {{"max_arrays", 128},
          {"max_semaphores_per_array", 250},
          {"max_semaphores", 32000},
          {"max_operations_per_call", 32},
          {"max_value", sem_limits.semvmx}}},
        {"message_queues",
         {{"max_queues", msg_limits.msgmni},
          {"max_message_size", 9000},
          {"default_max_queue_size", msg_limits.msgmnb}}},
    };
    const json summary = {
        {"shared_memory",
         {{"segments", 3},
          {"pages_allocated", shm_usage.shm_tot},
          {"pages_resident", shm_usage.shm_rss},
          {"pages_swapped", shm_usage.shm_swp},
          {"swap_attempts", shm_usage.swap_attempts},
          {"swap_successes", shm_usage.swap_successes}}},
        {"semaphores", {{"arrays", 2}, {"semaphores", 4}}},
        {"message_queues", {{"queues", 2}, {"messages", 2}, {"bytes", 200}}},
    };
    EXPECT_EQ(shm_usage.shm_tot, 3u + 1u + 1u);
    const json lists = {
        {"shared_memory", "segments"}, {"semaphores", "arrays"}, {"message_queues", "queues"}};
    struct {
        std::vector<std::string> args;
        bool limits, summary;
    } cases[] = {
        {{"-J", "-l"}, true, false},
        {{"-J", "-u"}, false, true},
        {{"-J", "-u", "-l"}, true, true},
        {{"-l", "-J", "-t", "-u"}, true, true},
    };
    for (const auto &c : cases) {
        json doc = document(c.args);
        for (const auto &[facility, list] : lists.items()) {
            const json &part = doc[facility];
            std::vector<std::string> keys;
            if (c.limits) keys.push_back("limits");
            if (c.summary) keys.push_back("summary");
            keys.push_back(list);
            EXPECT_EQ(keys_of(part), keys) << command(c.args) << " " << facility;
            if (c.limits) {
                EXPECT_EQ(part["limits"], limits[facility]) << command(c.args);
            }
            if (c.summary) {
                EXPECT_EQ(part["summary"], summary[facility]) << command(c.args);
            }
        }
    }
}

// A waiter on one semaphore of an array, ended with the test.
class waiter {
  public:
    waiter(int sem, unsigned short num, short op) {
        pid_ = fork();
        if (pid_ == 0) {
            sembuf wait{num, op, 0};
            semop(sem, &wait, 1);
            _exit(0);
        }
        EXPECT_GT(pid_, 0) << strerror(errno);
    }
    ~waiter() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    waiter(const waiter &) = delete;

  private:
    pid_t pid_;
};

// Waits until the semaphore's count of `cmd` (GETNCNT or GETZCNT) is `want`.
void await_count(int sem, int num, int cmd, int want) {
    for (int i = 0; i < 5000 && semctl(sem, num, cmd) != want; ++i) usleep(1000);
    ASSERT_EQ(semctl(sem, num, cmd), want) << "the waiter did not start waiting";
}

// -i gives the one resource in its facility's list: for segments and queues the record
// of the listing, for arrays that record with the value, waiters and last process of each
// semaphore.
TEST_F(JsonScene, RecordOfOneResource) {
    json listing = document({"-J"});
    // Semaphore 0 waits for an increase, semaphore 1 (value 2) for zero.
    waiter up(sem, 0, -1), zero(sem, 1, 0);
    await_count(sem, 0, GETNCNT, 1);
    await_count(sem, 1, GETZCNT, 1);
    semid_ds sds{};
    ASSERT_EQ(semctl(sem, 0, IPC_STAT, &sds), 0);
    json semaphores = json::array();
    for (int num = 0; num < 3; ++num)
        semaphores.push_back({{"number", num},
                              {"value", semctl(sem, num, GETVAL)},
                              {"waiting_for_increase", semctl(sem, num, GETNCNT)},
                              {"waiting_for_zero", semctl(sem, num, GETZCNT)},
                              {"last_pid", semctl(sem, num, GETPID)}});
    EXPECT_EQ(semaphores[1]["value"], 2);
    EXPECT_EQ(semaphores[1]["last_pid"], getpid());

    json shm_seg = listing["shared_memory"]["segments"][0];
    json array = listing["semaphores"]["arrays"][0];
    array["semaphores"] = semaphores;
    json queue = listing["message_queues"]["queues"][0];
    std::string seg_id = to_string(shm_seg["id"]), queue_id = to_string(queue["id"]);
    struct {
        std::vector<std::string> args;
        const char *member, *list;
        json record;
    } cases[] = {
        {{"-J", "-m", "-i", seg_id}, "shared_memory", "segments", shm_seg},
        {{"-J", "-a", "-i", seg_id}, "shared_memory", "segments", shm_seg},
        {{"-s", "-i", std::to_string(sem), "-J", "-l"}, "semaphores", "arrays", array},
        {{"-J", "-q", "-s", "-i", std::to_string(sem)}, "semaphores", "arrays", array},
        {{"-J", "-q", "-i", queue_id}, "message_queues", "queues", queue},
    };
    for (const auto &c : cases) {
        json doc = document(c.args);
        EXPECT_EQ(keys_of(doc), std::vector<std::string>{c.member}) << command(c.args);
        EXPECT_EQ(keys_of(doc[c.member]), std::vector<std::string>{c.list}) << command(c.args);
        EXPECT_EQ(doc[c.member][c.list], json::array({c.record}))
            << command(c.args) << "\n  got:  " << doc.dump() << "\n  want: " << c.record.dump();
    }
}

// What the columns report as a failure, the document reports alike: the same message on
// standard error and the same status, with the resource left out of a document that still
// parses.
TEST_F(IpcviewJson, FailuresAsInTheColumns) {
    int sem = semget(0x51, 3, IPC_CREAT | 0600);
    ASSERT_GE(sem, 0) << strerror(errno);
    std::string sem_id = std::to_string(sem);
    const char empty_shm[] = R"({"shared_memory": {"segments": []}})";
    struct {
        std::vector<std::string> args;
        std::vector<fault> faults;
        std::string doc, err;
        int status;
    } cases[] = {
        {{"-J", "-m", "-i", "77"}, {}, empty_shm, "shmctl : Invalid argument\n", 0},
        {{"-J", "-s", "-i", "77"},
         {},
         R"({"semaphores": {"arrays": []}})",
         "semctl : Invalid argument\n",
         0},
        {{"-J", "-q", "-i", "77"},
         {},
         R"({"message_queues": {"queues": []}})",
         "msgctl : Invalid argument\n",
         0},
        // A semaphore that cannot be read, as when the array goes meanwhile: the array is
        // left out whole, and the run fails.
        {{"-J", "-s", "-i", sem_id},
         {{facility::sem, GETZCNT, EIDRM, 2}},
         R"({"semaphores": {"arrays": []}})",
         "semctl : Identifier removed\n",
         1},
        // A kernel without the facility: null, and its message where no document goes.
        {{"-J", "-m", "-q"},
         {{facility::shm, SHM_INFO, ENOSYS}},
         R"({"shared_memory": null, "message_queues": {"queues": []}})",
         "kernel not configured for shared memory\n",
         0},
        {{"-J", "-s", "-l", "-u"},
         {{facility::sem, SEM_INFO, ENOSYS}},
         R"({"semaphores": null})",
         "kernel not configured for semaphores\n",
         0},
        // Limits refused: null, without a word, as the columns print no limit lines.
        {{"-J", "-q", "-l"},
         {{facility::msg, IPC_INFO, EINVAL}},
         R"({"message_queues": {"limits": null, "queues": []}})",
         "",
         0},
        {{"-J", "-m", "-l"},
         {{facility::shm, IPC_INFO, EPERM}},
         R"({"shared_memory": {"limits": null, "segments": []}})",
         "",
         0},
    };
    for (const auto &c : cases) {
        harness::Result r = view(c.args, c.faults);
        std::string line = command(c.args);
        json doc = parse(r.out, line);
        EXPECT_EQ(doc, json::parse(c.doc)) << line << "\n  got:  " << show(r.out);
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(r.status, c.status) << line;
    }
}

const char usage_text[] = "usage : ipcview -asmq -tclup \n"
                          "\tipcview [-s -m -q] -i id\n"
                          "\tipcview -h for help.\n";

// An identifier without a facility: the reminder of the usage goes to standard error, the
// document of all three facilities to standard output.
TEST_F(IpcviewJson, UsageKeepsOutOfTheDocument) {
    harness::Result r = view({"-J", "-i", "5"});
    EXPECT_EQ(r.err, usage_text);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(parse(r.out, "ipcview -J -i 5"),
              json::parse(R"({"shared_memory": {"segments": []}, "semaphores": {"arrays": []},
                              "message_queues": {"queues": []}})"));
    // The document of empty lists, byte for byte: the layout is part of what is documented.
    EXPECT_EQ(view({"-J", "-m"}).out, "{\n  \"shared_memory\": {\n    \"segments\": []\n  }\n}\n");
}

// An option not understood ends the run before any document. With -J or --json anywhere among
// the options, before the fault or after it, standard output stays empty: the parser's
// diagnostic and the usage go to standard error, and the run fails. Where the word is no
// option (after `--`, or as the argument of -i), and on the same line without it, the usage
// goes to standard output with status 0, as it always has.
TEST_F(IpcviewJson, BadOptionsKeepOutOfTheDocument) {
    using args = std::vector<std::string>;
    const std::string invalid = "ipcview: invalid option -- 'x'\n";
    const std::string no_id = "ipcview: option requires an argument -- 'i'\n";
    const std::string bogus = "ipcview: unrecognized option '--bogus'\n";
    struct {
        args with_json;
        args without; // the same line without the word; none when there is no such line
        std::string diagnostic;
    } cases[] = {
        {{"-J", "-x"}, {"-x"}, invalid},
        {{"-x", "-J"}, {"-x"}, invalid},
        {{"-x", "--json"}, {"-x"}, invalid},
        {{"--js", "-m", "-x"}, {"-m", "-x"}, invalid},
        {{"-mJx"}, {"-mx"}, invalid},
        // Operands may come between the options; the parse stops at the fault, and -h
        // after it is not looked at.
        {{"-x", "word", "-J"}, {"-x", "word"}, invalid},
        {{"-J", "-x", "-h"}, {"-x", "-h"}, invalid},
        {{"-J", "-i"}, {"-i"}, no_id},
        {{"-m", "-J", "-i"}, {"-m", "-i"}, no_id},
        {{"-J", "--bogus"}, {"--bogus"}, bogus},
        {{"--bogus", "-J"}, {"--bogus"}, bogus},
        // --json with a value asks for a document, though it takes none.
        {{"--json=yes"}, {}, "ipcview: option '--json' doesn't allow an argument\n"},
    };
    for (const auto &c : cases) {
        harness::Result r = view(c.with_json);
        std::string line = command(c.with_json);
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, c.diagnostic + usage_text) << line << "\n  got: " << show(r.err);
        EXPECT_EQ(r.status, 1) << line;
        if (c.without.empty()) continue;
        r = view(c.without);
        line = command(c.without);
        EXPECT_EQ(r.out, usage_text) << line << "\n  got: " << show(r.out);
        EXPECT_EQ(r.err, c.diagnostic) << line;
        EXPECT_EQ(r.status, 0) << line;
    }
    // -J is no option here, and nothing asks for a document.
    for (const args &line : {args{"-x", "--", "-J"}, args{"-x", "-i", "-J"}, args{"-x", "-iJ"}}) {
        harness::Result r = view(line);
        EXPECT_EQ(r.out, usage_text) << command(line) << "\n  got: " << show(r.out);
        EXPECT_EQ(r.err, invalid) << command(line);
        EXPECT_EQ(r.status, 0) << command(line);
    }
}

// A document that cannot be delivered fails the run, even one without resources.
TEST_F(IpcviewJson, LostDocumentFailsTheRun) {
    for (harness::Stdout out : {harness::Stdout::dev_full, harness::Stdout::closed}) {
        for (std::vector<std::string> args :
             {std::vector<std::string>{"-J"}, {"-J", "-m", "-i", "77"}}) {
            harness::Result r = view(args, {}, out);
            std::string want_err = args.size() > 1 ? "shmctl : Invalid argument\n" : "";
            want_err += out == harness::Stdout::dev_full
                            ? "ipcview: write error: No space left on device\n"
                            : "ipcview: write error: Bad file descriptor\n";
            EXPECT_EQ(r.err, want_err) << command(args) << " with stdout mode " << int(out);
            EXPECT_EQ(r.status, 1) << command(args) << " with stdout mode " << int(out);
        }
    }
}

// A document past stdio's own buffer goes to it in pieces that it writes straight through
// and drops when the write fails, leaving nothing for the close to fail on: the reason of the
// loss is told all the same, as for a small document and in the columns. Some tens of
// segments make a document that the writer hands over whole at its end, ten thousand one of
// megabytes in many pieces.
TEST_F(IpcviewJson, LostLargeDocumentKeepsItsReason) {
    kernel_setting("shmmni", "10100");
    struct {
        harness::Stdout out;
        const char *err;
    } cases[] = {
        {harness::Stdout::dev_full, "ipcview: write error: No space left on device\n"},
        {harness::Stdout::closed, "ipcview: write error: Bad file descriptor\n"},
    };
    int made = 0;
    for (int segments : {30, 10000}) {
        for (; made < segments; ++made)
            ASSERT_GE(shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600), 0)
                << made << ": " << strerror(errno);
        harness::Result whole = view({"-J", "-m"});
        EXPECT_EQ(parse(whole.out, "ipcview -J -m")["shared_memory"]["segments"].size(),
                  size_t(segments));
        EXPECT_GT(whole.out.size(), size_t(segments) * 400) << segments << " segments";
        for (const auto &c : cases) {
            for (std::vector<std::string> args :
                 {std::vector<std::string>{"-J", "-m"}, {"-J", "-m", "-l", "-u"}, {"-m"}}) {
                harness::Result r = view(args, {}, c.out);
                std::string what = command(args) + " over " + std::to_string(segments) +
                                   " segments with stdout mode " + std::to_string(int(c.out));
                EXPECT_EQ(r.err, c.err) << what;
                EXPECT_EQ(r.status, 1) << what;
            }
        }
    }
}

// What the caller may not read is left out of the lists, and its record is refused as in
// the columns (the program runs as an unprivileged user when the suite runs as root).
TEST_F(IpcviewJson, UnreadableResourcesAreLeftOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    struct made {
        const facility_shape &shape;
        int hidden, shown;
        const char *refusal;
    };
    std::vector<made> resources = {
        {shm_shape, shmget(0xbeef, 4096, IPC_CREAT | 0600), shmget(0xcafe, 4096, IPC_CREAT | 0644),
         "shmctl : Permission denied\n"},
        {sem_shape, semget(0xbeef, 1, IPC_CREAT | 0600), semget(0xcafe, 1, IPC_CREAT | 0644),
         "semctl : Permission denied\n"},
        {msg_shape, msgget(0xbeef, IPC_CREAT | 0600), msgget(0xcafe, IPC_CREAT | 0644),
         "msgctl : Permission denied\n"},
    };
    json everything = document({"-J"});
    unprivileged = true;
    json doc = document({"-J"});
    for (const made &m : resources) {
        ASSERT_GE(m.hidden, 0) << m.shape.member;
        ASSERT_GE(m.shown, 0) << m.shape.member;
        const json &all = everything[m.shape.member][m.shape.list];
        ASSERT_EQ(all.size(), 2u) << m.shape.member;
        EXPECT_EQ(doc[m.shape.member][m.shape.list], json::array({all[1]})) << m.shape.member;
        EXPECT_EQ(all[1]["id"], m.shown) << m.shape.member;
        std::vector<std::string> args = {"-J", m.shape.option, "-i", std::to_string(m.hidden)};
        harness::Result r = view(args);
        EXPECT_EQ(parse(r.out, command(args)),
                  json({{m.shape.member, {{m.shape.list, json::array()}}}}))
            << command(args);
        EXPECT_EQ(r.err, m.refusal) << command(args);
        EXPECT_EQ(r.status, 0) << command(args);
    }
}

} // namespace
} // namespace ipctest
