// The sg backend through libsgutils2's real pass-through code, with the
// kernel's part played by this binary: its ioctl() takes precedence over the
// C library's for every caller, so SG_IO and SG_GET_SCSI_ID on the fake
// device files (plain files) are answered from a script, and every other
// ioctl goes on to the real one.
#include <dlfcn.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/factories.h"
#include "hosts/sg_backend.h"
#include "hosts/manager_table.h"
#include "hosts/request_block.h"
#include "hosts/table_words.h"
#include "support/request_result.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv7::hosts::RequestBlock;

namespace {

using Bytes = std::vector<uint8_t>;

// What the fake device answers to one command.
struct Reply {
    // Any non-zero value makes answer_sg_io() return -1 before it writes a single header field, so
    // the other members of such a reply have no effect.
    int error = 0;                  // the ioctl fails with this errno
    uint8_t status = 0;             // SCSI status byte
    uint16_t host = 0;              // Linux host byte
    uint16_t driver = 0;            // Linux driver byte
    Bytes data;                     // data-in the device sends
    std::optional<int> resid;       // else what the data leaves unfilled
    Bytes sense;

    // The setters return the reply itself, so a script entry can be written as one expression,
    // such as Reply().scsi_status(2, illegal_request).host_byte(0x01).
    Reply& answer(Bytes d, std::optional<int> r = std::nullopt) { data = std::move(d); resid = r; return *this; }
    Reply& scsi_status(uint8_t s, Bytes with_sense = {}) { status = s; sense = std::move(with_sense); return *this; }
    Reply& host_byte(uint16_t h) { host = h; return *this; }
    Reply& driver_byte(uint16_t d) { driver = d; return *this; }
    Reply& os_error(int e) { error = e; return *this; }
};

// One SG_IO the fake device received.
struct Seen {
    Bytes cdb;
    int direction = 0;
    unsigned length = 0;
    unsigned timeout = 0;
    Bytes out;
};

// A fake is recognised by device and inode number, not by path, because ioctl() gets nothing but a
// descriptor. Commands that are not VPD requests are logged in `seen`; VPD requests go to
// `vpd_seen` and use up no script entry, so tests can count the two apart.
struct FakeDevice {
    dev_t dev = 0;
    ino_t ino = 0;
    bool answers_scsi_id = true;
    sg_scsi_id id{};
    Bytes inquiry;                  // answered to every standard INQUIRY
    std::deque<Reply> script;       // answers to the other commands, in order
    std::vector<Seen> seen;         // all but the VPD requests
    std::map<uint8_t, Bytes> vpd;   // VPD pages; another is refused as ILLEGAL REQUEST
    bool vpd_as_standard = false;   // an old device: standard data for a VPD request too
    std::vector<uint8_t> vpd_seen;  // the VPD pages asked for, in order
};

// Pointers into the fixture's `devices`, which owns the objects. It has to be a global because the
// ioctl() below has no access to the fixture. After devices.clear() the pointers are stale until
// add_device() rebuilds the list, so no ioctl may be made between the two.
std::vector<FakeDevice*> fake_devices;

// Returns null when no fake is registered, when fstat() fails or when the file is not a fake;
// ioctl() then hands the call to the C library.
FakeDevice* fake_for(int fd) {
    struct stat st;
    if (fake_devices.empty() || fstat(fd, &st) != 0) return nullptr;
    for (FakeDevice* d : fake_devices)
        if (d->dev == st.st_dev && d->ino == st.st_ino) return d;
    return nullptr;
}

// Plays the kernel for one SG_IO: it logs the command, picks a reply and fills in the header. VPD
// requests are answered from the device's pages, standard INQUIRY from `inquiry` when that is set,
// and other commands from the front of the script.
int answer_sg_io(FakeDevice& device, sg_io_hdr_t& h) {
    Seen seen;
    seen.cdb.assign(h.cmdp, h.cmdp + h.cmd_len);
    seen.direction = h.dxfer_direction;
    seen.length = h.dxfer_len;
    seen.timeout = h.timeout;
    auto* buffer = static_cast<uint8_t*>(h.dxferp);
    // The data-out bytes are copied now because the buffer belongs to the caller, who may reuse it
    // before the test looks at them.
    if (h.dxfer_direction == SG_DXFER_TO_DEV && buffer) seen.out.assign(buffer, buffer + h.dxfer_len);
    Reply reply;
    // Opcode 0x12 is INQUIRY, and bit 0 of byte 1 asks for a vital product data page, whose code
    // is in byte 2.
    if (seen.cdb[0] == 0x12 && (seen.cdb[1] & 0x01)) {
        device.vpd_seen.push_back(seen.cdb[2]);
        // The page code is logged either way, so a test can see that an old device was asked even
        // though it answered with standard data.
        if (device.vpd_as_standard) reply.data = device.inquiry;
        else if (auto page = device.vpd.find(seen.cdb[2]); page != device.vpd.end()) reply.data = page->second;
        else reply.scsi_status(2, {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0});
    } else if (device.seen.push_back(seen); seen.cdb[0] == 0x12 && !device.inquiry.empty()) {
        // The command has already been logged by the initialiser of the condition above, which
        // runs for whatever is not a VPD request. With an empty `inquiry` a standard INQUIRY falls
        // through to the script, which lets a test make the INQUIRY itself fail.
        reply.data = device.inquiry;
    } else if (!device.script.empty()) {
        reply = device.script.front();
        device.script.pop_front();
    } else {
        // The test fails, but the default reply still goes back as GOOD status without data, so
        // the backend finishes its call and the later checks still run.
        ADD_FAILURE() << "command 0x" << std::hex << int(seen.cdb[0]) << " was not expected";
    }
    if (reply.error) {
        errno = reply.error;
        return -1;
    }
    std::size_t n = 0;
    if (h.dxfer_direction == SG_DXFER_FROM_DEV && buffer) {
        // Clipped to the caller's buffer: a reply of 512 bytes to a request for 256 copies 256.
        n = std::min<std::size_t>(reply.data.size(), h.dxfer_len);
        std::copy_n(reply.data.begin(), n, buffer);
    }
    // An 8-byte answer to a 256-byte request leaves a resid of 248. For commands that send data n
    // stays 0, so the whole length is reported. An explicit resid overrides this and may be
    // negative, which stands for more bytes moved than were asked for.
    h.resid = reply.resid ? *reply.resid : int(h.dxfer_len - n);
    // Sense is cut to the room the caller gave, and the length really written goes into sb_len_wr.
    // An empty sense copies nothing and reports 0.
    std::size_t s = std::min<std::size_t>(reply.sense.size(), h.mx_sb_len);
    std::copy_n(reply.sense.begin(), s, h.sbp);
    h.sb_len_wr = uint8_t(s);
    h.status = reply.status;
    // The masked form is the status byte shifted right by one: CHECK CONDITION 0x02 becomes 0x01,
    // and RESERVATION CONFLICT 0x18 becomes 0x0C.
    h.masked_status = uint8_t(reply.status >> 1);
    h.host_status = reply.host;
    // Bit 0x08 is the Linux driver byte's sign that sense data is present, so it is added exactly
    // when sense bytes were written.
    h.driver_status = uint16_t(reply.driver | (s ? 0x08 : 0));
    h.duration = 1;
    return 0;
}

}  // namespace

// The signature, noexcept included, has to agree with the C library's declaration in sys/ioctl.h,
// and C linkage gives it the plain symbol name that libsgutils2 calls.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    // One pointer-sized argument is fetched whatever the request is, and the same value is passed
    // on to the real function at the end.
    void* arg = va_arg(args, void*);
    va_end(args);
    if (FakeDevice* device = fake_for(fd)) {
        if (request == SG_IO) return answer_sg_io(*device, *static_cast<sg_io_hdr_t*>(arg));
        if (request == SG_GET_SCSI_ID && device->answers_scsi_id) {
            *static_cast<sg_scsi_id*>(arg) = device->id;
            return 0;
        }
        // This is how a file that is not an sg node reacts to SG_GET_SCSI_ID. Requests a fake does
        // not know never reach the real ioctl.
        errno = ENOTTY;
        return -1;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    // RTLD_NEXT finds the definition that comes after this binary's in the search order. Calling
    // ioctl by name here would only come back to this function. The static keeps the lookup to a
    // single one.
    static auto real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

namespace {

// Builds the 36 bytes of a standard INQUIRY answer. Byte 4 counts what follows it, hence 31 = 36 -
// 5. The vendor has 8 bytes from offset 8 and the product 16 from offset 16, both padded with
// spaces; a longer string would run into the next field.
Bytes inquiry_answer(uint8_t type, const std::string& vendor, const std::string& product) {
    Bytes b(36, ' ');
    b[0] = type;
    b[1] = 0x80;
    b[2] = 0x02;
    b[3] = 0x02;
    b[4] = 31;
    b[5] = b[6] = b[7] = 0;
    std::copy(vendor.begin(), vendor.end(), b.begin() + 8);
    std::copy(product.begin(), product.end(), b.begin() + 16);
    return b;
}

// Fixed-format sense of 18 bytes: the key is the low half of byte 2 (5, ILLEGAL REQUEST), byte 7
// counts the 10 bytes after it, and byte 12 holds the additional sense code.
const Bytes illegal_request = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0};
// Sense key 0: what a device answers to REQUEST SENSE when it has nothing to report.
const Bytes no_sense = {0x70, 0, 0x00, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0};
const Bytes unit_attention = {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x29, 0x00, 0, 0, 0, 0};

const Bytes test_unit_ready = {0x00, 0, 0, 0, 0, 0};
// The allocation length in byte 4 is 0xFF, which is why the tests send this command with 255 bytes
// of room.
const Bytes request_sense = {0x03, 0, 0, 0, 0xFF, 0};
const Bytes read_capacity = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Reads from block 100; the block count is big-endian in bytes 7 and 8. How many bytes that means
// depends on the block size, which the CDB does not say.
Bytes read10(uint16_t blocks) { return {0x28, 0, 0, 0, 0, 100, 0, uint8_t(blocks >> 8), uint8_t(blocks), 0}; }
// The length is a 24-bit big-endian number in bytes 6 to 8: 300 becomes 0x00, 0x01, 0x2C. It can
// differ from the request's data length, and the overrun test relies on that.
Bytes write_buffer(uint32_t length) {
    return {0x3B, 0x05, 0x20, 0, 0, 0, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0};
}

RequestBlock request(uint8_t target, const Bytes& cdb, uint32_t data_length) {
    return orv7::test::request_for(0, target, cdb, data_length);
}
using orv7::test::Result;
using orv7::test::result_of;

// Gives each test a private directory with its own sysfs, dev folder, mount and swap tables and
// lock folder. The usual order is add_device(), make_backend(), fill the device's script, run(),
// then look at the result, at device.seen and at said().
class SgBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orv7-sg-XXXXXX").string();
        // mkdtemp() replaces the X characters in place, so `pattern` holds the real name only
        // after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        system.sys = dir / "sys";
        system.dev = dir / "dev";
        system.mountinfo = dir / "mountinfo";
        system.swaps = dir / "swaps";
        system.lock_folder = dir / "run-lock";
        fs::create_directories(system.lock_folder);
        // Set explicitly because the umask limits the mode create_directories() gives. 01777 lets
        // everyone create files, while the sticky bit keeps users from removing each other's.
        fs::permissions(system.lock_folder, fs::perms(01777));
        fs::create_directories(system.sys / "class" / "scsi_generic");
        fs::create_directories(system.dev);
        // The starting table mounts nothing but /proc, so no fake device counts as mounted unless
        // a test writes its own line.
        std::ofstream(system.mountinfo) << "22 1 0:21 / /proc rw - proc proc rw\n";
        std::ofstream(system.swaps) << "Filename Type Size Used Priority\n";
    }

    void TearDown() override {
        // Emptied before the backend goes, so an ioctl made while it shuts down no longer finds a
        // fake.
        fake_devices.clear();
        backend.reset();
        // The overload with an error code keeps a failed clean-up from throwing out of TearDown().
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A fake sg node dev/NAME that sysfs shows at `address`.
    FakeDevice& add_device(const std::string& name, const std::string& address, const Bytes& inquiry) {
        fs::path node = system.dev / name;
        // A plain file is enough, since only its device and inode numbers matter. Adding the same
        // name again reuses the file, and so the same inode.
        std::ofstream(node).put('\0');
        struct stat st;
        EXPECT_EQ(stat(node.c_str(), &st), 0);
        auto& device = devices.emplace_back();
        device.dev = st.st_dev;
        device.ino = st.st_ino;
        device.inquiry = inquiry;
        // "2:0:5:0" becomes host 2, channel 0, target 5 and LUN 0, the address the node itself
        // will report. A test may change device.id afterwards to make the node disagree with
        // sysfs.
        std::sscanf(address.c_str(), "%d:%d:%d:%d", &device.id.host_no, &device.id.channel, &device.id.scsi_id,
                    &device.id.lun);
        fs::path entry = system.sys / "class" / "scsi_generic" / name;
        // Tests that loop over cases add the same name repeatedly, and create_symlink() would
        // throw if the old link were still there.
        fs::remove_all(entry);
        fs::create_directories(entry);
        // The link dangles on purpose of the set-up: nothing is created at its target, and the
        // address is carried by the last part of the link text. The host2/target2:0:5 part is the
        // same for every device.
        fs::create_symlink("../../../devices/pci0000:00/host2/target2:0:5/" + address, entry / "device");
        // Rebuilt from `devices` on each call, which also drops pointers left over from before a
        // devices.clear().
        fake_devices.assign({});
        for (auto& d : devices) fake_devices.push_back(&d);
        return device;
    }

    // Adapter 1 on Linux host 2 channel 0 with the given targets (id, words).
    void make_backend(std::vector<std::pair<int, std::vector<std::string>>> targets,
                      std::vector<std::string> adapter_words = {"2:0"}) {
        // The file is only a name here, used in messages. The folder matters more: target words
        // with a relative path, such as dev/sg9, are found below it.
        table.file = dir / "scsimgr.conf";
        table.dir = dir;
        // Starts from an empty line so that targets of an earlier call do not pile up.
        adapter_line = {};
        adapter_line.line = 1;
        adapter_line.number = 1;
        adapter_line.backend = "sg";
        adapter_line.words = std::move(adapter_words);
        int line = 2;
        for (auto& [id, words] : targets)
            adapter_line.targets.push_back(orv7::hosts::TargetLine{line++, 1, id, "sg", std::move(words)});
        // The new backend is built while the old one still exists; the assignment then destroys
        // the old one, which closes the nodes it held.
        backend = orv7::hosts::make_sg_backend(adapter_line, table, system);
    }

    // The lines the backend said since the last call, each ended by a newline
    // (the driver writes them as reason lines; the backend writes nothing).
    std::string said() {
        // With one newline per line, a test can count the lines by counting newlines. Calling this
        // and ignoring the result discards what was said so far.
        std::string text;
        for (const std::string& line : backend->take_said()) {
            text += line;
            text += '\n';
        }
        return text;
    }

    // The span is as long as the request's data length, not as the vector, so `data` may be larger
    // than the request but must not be smaller.
    Result run(RequestBlock& srb, std::vector<uint8_t>& data, std::chrono::milliseconds timeout = 60s) {
        backend->execute(srb, std::span<uint8_t>(data.data(), srb.data_length()), timeout);
        return result_of(srb);
    }
    // Replaces the fixture's `data`, where the caller finds the bytes read afterwards. At least
    // one byte is allocated so that data() points somewhere even for a command without data.
    Result run(uint8_t target, const Bytes& cdb, uint32_t length) {
        auto srb = request(target, cdb, length);
        data.assign(std::max<uint32_t>(length, 1), 0);
        return run(srb, data);
    }

    fs::path dir;
    orv7::hosts::SgSystem system;
    // A deque because add_device() hands out references and `fake_devices` keeps pointers: adding
    // another element at the end leaves both valid, which a vector would not.
    std::deque<FakeDevice> devices;
    orv7::hosts::ManagerTable table;
    // Kept after make_backend() so that a test can alter it and build a second backend from the
    // same table line.
    orv7::hosts::AdapterLine adapter_line;
    std::unique_ptr<orv7::hosts::Backend> backend;
    std::vector<uint8_t> data;
};

// Type 0x07 is an optical memory device, which the guard accepts without allow-disk, so most tests
// use it.
const Bytes optical = inquiry_answer(0x07, "ORVTEST", "MO DRIVE 640");

// The expected triples hold the request status first, then the code for a transport failure, then
// the SCSI status byte. A case fills the second or the third, not both: a failing host byte leaves
// the target status 0 and the sense area empty even when the device sent CHECK CONDITION.
TEST_F(SgBackendTest, MapsTheDeviceOutcomeOntoTheRequestBlock) {
    Bytes block(512);
    // Seven is odd, so the pattern takes all 256 byte values before repeating, and data copied to
    // a shifted place would not compare equal.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
    struct Case {
        const char* name;
        Bytes cdb;
        uint32_t length;
        Reply reply;
        Result expected;
        Bytes sense_area;   // expected start of the sense area
        Bytes data;         // expected start of the data
    };
    // Two cases need arithmetic. The short read fills 8 of 256 bytes, resid 248, and still
    // succeeds. In the last case a resid of -512 on a 512-byte read means 1024 bytes moved, so the
    // command ends with 0x12 although it was sent.
    const Case cases[] = {
        {"good read", read10(1), 512, Reply().answer(block), {1, 0, 0}, {}, block},
        {"short read", read_capacity, 256, Reply().answer({0, 3, 0xCB, 0xF9, 0, 0, 2, 0}), {1, 0, 0}, {},
         {0, 3, 0xCB, 0xF9, 0, 0, 2, 0}},
        {"check condition", write_buffer(64), 64, Reply().scsi_status(2, illegal_request), {4, 0, 2},
         illegal_request, {}},
        {"busy", write_buffer(64), 64, Reply().scsi_status(8), {4, 0, 8}, {}, {}},
        {"reservation conflict", test_unit_ready, 0, Reply().scsi_status(0x18), {4, 0, 0x18}, {}, {}},
        {"DID_NO_CONNECT", test_unit_ready, 0, Reply().host_byte(0x01), {4, 0x11, 0}, {}, {}},
        {"DID_BAD_TARGET", test_unit_ready, 0, Reply().host_byte(0x04), {4, 0x11, 0}, {}, {}},
        {"DID_TIME_OUT", write_buffer(64), 64, Reply().host_byte(0x03), {4, 0x0B, 0}, {}, {}},
        {"DID_ERROR", read10(1), 512, Reply().host_byte(0x07), {4, 0x14, 0}, {}, {}},
        {"DID_TRANSPORT_DISRUPTED", read10(1), 512, Reply().host_byte(0x0E), {4, 0x13, 0}, {}, {}},
        {"host byte wins over CHECK CONDITION", write_buffer(64), 64,
         Reply().scsi_status(2, illegal_request).host_byte(0x01), {4, 0x11, 0}, {}, {}},
        {"driver error only", test_unit_ready, 0, Reply().driver_byte(0x04), {4, 0x14, 0}, {}, {}},
        {"OS error EIO", read10(1), 512, Reply().os_error(EIO), {4, 0x14, 0}, {}, {}},
        {"OS error ENODEV: device gone", read10(1), 512, Reply().os_error(ENODEV), {4, 0x11, 0}, {}, {}},
        {"device moved more than allowed", read10(1), 512, Reply().answer(block, -512), {4, 0x12, 0}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices.clear();
        FakeDevice& device = add_device("sg3", "2:0:5:0", optical);
        // A new backend for each case, so the INQUIRY comes first again and no sense or block size
        // is carried over.
        make_backend({{5, {}}});
        device.script.push_back(c.reply);
        auto srb = request(5, c.cdb, c.length);
        // Filled with 0xEE so that bytes the backend failed to write cannot pass for expected
        // zeros.
        data.assign(std::max<uint32_t>(c.length, 1), 0xEE);
        EXPECT_EQ(run(srb, data), c.expected);
        ASSERT_EQ(device.seen.size(), 2u);
        EXPECT_EQ(device.seen[1].cdb, c.cdb);
        auto area = srb.sense();
        // Padded with zeros to the full area: after the 18 sense bytes, or from the start when no
        // sense is expected, nothing may be left behind.
        Bytes want_area = c.sense_area;
        want_area.resize(area.size(), 0);
        EXPECT_TRUE(std::equal(area.begin(), area.end(), want_area.begin()));
        if (!c.data.empty()) {
            EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), data.begin()));
        }
    }
}

TEST_F(SgBackendTest, SendsEachCommandTheWayItsDataGoesWithTheGivenTimeout) {
    FakeDevice& device = add_device("sg3", "2:0:5:0", optical);
    make_backend({{5, {}}});
    device.script.assign({Reply{}, Reply{}, Reply().answer(Bytes(512, 0x5A))});

    auto tur = request(5, test_unit_ready, 0);
    // The buffer has 16 bytes but the request says 0, so the command must still go out with no
    // data direction.
    data.assign(16, 0);
    EXPECT_EQ(run(tur, data, 60s), (Result{1, 0, 0}));

    auto wb = request(5, write_buffer(300), 300);
    data.assign(300, 0);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    EXPECT_EQ(run(wb, data, 300s), (Result{1, 0, 0}));

    auto rd = request(5, read10(1), 512);
    data.assign(512, 0);
    EXPECT_EQ(run(rd, data, 1500ms), (Result{1, 0, 0}));

    ASSERT_EQ(device.seen.size(), 4u);
    EXPECT_EQ(device.seen[0].cdb[0], 0x12);   // the type check came first
    EXPECT_EQ(device.seen[1].direction, SG_DXFER_NONE);
    EXPECT_EQ(device.seen[1].length, 0u);
    // The SG_IO header counts its timeout in milliseconds.
    EXPECT_EQ(device.seen[1].timeout, 60000u);
    EXPECT_EQ(device.seen[2].direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(device.seen[2].timeout, 300000u);
    // Built afresh because `data` has since been overwritten by the read.
    Bytes sent(300);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i);
    EXPECT_EQ(device.seen[2].out, sent);
    EXPECT_EQ(device.seen[3].direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(device.seen[3].length, 512u);
    EXPECT_EQ(device.seen[3].timeout, 2000u);   // whole seconds, rounded up
    EXPECT_EQ(data, Bytes(512, 0x5A));
}

// No reply is scripted for the commands that must be held back, so sending one would fail the test
// in answer_sg_io() as an unexpected command.
TEST_F(SgBackendTest, CommandThatWouldMoveMoreThanAllowedEndsWithOverrunUnsent) {
    FakeDevice& device = add_device("sg3", "2:0:5:0", optical);
    make_backend({{5, {}}});

    // WRITE BUFFER of 512 bytes with room for 256.
    EXPECT_EQ(run(5, write_buffer(512), 256), (Result{4, 0x12, 0}));
    // Blocks are 512 bytes until READ CAPACITY says 2048.
    device.script.push_back(Reply().answer({0, 4, 0xBC, 0x4F, 0, 0, 8, 0}));
    EXPECT_EQ(run(5, read_capacity, 256), (Result{1, 0, 0}));
    // Bytes 4 to 7 of the capacity answer are 0x00000800, or 2048. Two blocks now need 4096 bytes
    // against 1024 allowed; at the earlier 512 bytes a block they would just have fitted.
    EXPECT_EQ(run(5, read10(2), 1024), (Result{4, 0x12, 0}));
    // Opcode 0x2A is WRITE(10), again for two blocks: the limit holds in both directions.
    EXPECT_EQ(run(5, {0x2A, 0, 0, 0, 0, 28, 0, 0, 2, 0}, 1024), (Result{4, 0x12, 0}));
    // Exactly 4096 bytes of room for 4096 bytes of data: the limit itself is still allowed.
    device.script.push_back(Reply().answer(Bytes(4096, 1)));
    EXPECT_EQ(run(5, read10(2), 4096), (Result{1, 0, 0}));

    ASSERT_EQ(device.seen.size(), 3u);   // INQUIRY, READ CAPACITY, the one read that fitted
    EXPECT_EQ(device.seen[2].length, 4096u);
}

TEST_F(SgBackendTest, RefusesDisksUnlessAllowedWithOneLine) {
    struct Case {
        uint8_t type;
        bool allow_disk;
        bool accepted;
    };
    for (auto c : {Case{0x00, false, false}, Case{0x00, true, true}, Case{0x0E, false, false},
                   Case{0x07, false, true}, Case{0x05, false, true}}) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << (c.allow_disk ? " allow-disk" : ""));
        devices.clear();
        FakeDevice& device = add_device("sg3", "2:0:5:0", inquiry_answer(c.type, "ACME", "BOOTDISK 2000"));
        std::vector<std::string> words;
        if (c.allow_disk) words.push_back("allow-disk");
        make_backend({{5, words}});
        // A refused device gets no script, so a command that slipped past the guard would be
        // reported as unexpected.
        if (c.accepted) device.script.assign({Reply{}, Reply{}});

        // Drops what was said before, so `err` holds only the lines of the two requests below.
        said();
        Result first = run(5, test_unit_ready, 0);
        Result second = run(5, test_unit_ready, 0);
        std::string err = said();

        if (c.accepted) {
            EXPECT_EQ(first, (Result{1, 0, 0}));
            EXPECT_EQ(second, (Result{1, 0, 0}));
            EXPECT_EQ(err, "");
            // One INQUIRY and two commands: the second request does not repeat the check.
            EXPECT_EQ(device.seen.size(), 3u);
        } else {
            EXPECT_EQ(first, (Result{0x82, 0, 0}));
            EXPECT_EQ(second, (Result{0x82, 0, 0}));
            // Two requests were refused but only one line was said.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find((system.dev / "sg3").string()), std::string::npos) << err;
            char type[8];
            std::snprintf(type, sizeof type, "0x%02X", c.type);
            EXPECT_NE(err.find(type), std::string::npos) << err;
            // The INQUIRY field holds ACME and four spaces, so a closing quote straight after the
            // name shows that the padding was removed.
            EXPECT_NE(err.find("\"ACME\""), std::string::npos) << err;
            EXPECT_NE(err.find("\"BOOTDISK 2000\""), std::string::npos) << err;
            ASSERT_EQ(device.seen.size(), 1u);   // nothing but the INQUIRY reached it
            EXPECT_EQ(device.seen[0].cdb[0], 0x12);
        }
    }
}

TEST_F(SgBackendTest, FailedInquiryEndsTheRequestWithItsOutcomeAndIsAskedAgain) {
    FakeDevice& device = add_device("sg3", "2:0:5:0", {});   // INQUIRY answered from the script
    make_backend({{5, {}}});
    // The first three replies go to INQUIRYs, because an INQUIRY that fails is tried again with
    // the next request. The fourth answers TEST UNIT READY and the fifth REQUEST SENSE.
    device.script.assign({Reply().host_byte(0x01), Reply().scsi_status(2, unit_attention), Reply().answer(optical),
                          Reply(), Reply().answer(no_sense)});
    EXPECT_EQ(run(5, test_unit_ready, 0), (Result{4, 0x11, 0}));
    auto srb = request(5, test_unit_ready, 0);
    EXPECT_EQ(run(srb, data), (Result{4, 0, 2}));
    // This sense came from the INQUIRY, yet it is delivered in the request that caused it to be
    // sent.
    EXPECT_TRUE(std::equal(unit_attention.begin(), unit_attention.end(), srb.sense().begin()));
    EXPECT_EQ(run(5, test_unit_ready, 0), (Result{1, 0, 0}));
    // The VPD requests do not show here: they are logged in vpd_seen and, with no pages set,
    // refused without touching the script.
    ASSERT_EQ(device.seen.size(), 4u);   // three INQUIRYs, then the unit test itself
    EXPECT_EQ(device.seen[2].cdb[0], 0x12);
    EXPECT_EQ(device.seen[3].cdb[0], 0x00);
    // Once checked, the device is not asked again.
    EXPECT_EQ(run(5, request_sense, 255), (Result{1, 0, 0}));
    EXPECT_EQ(device.seen.size(), 5u);
}

TEST_F(SgBackendTest, RefusesADeviceWithAMountedFileSystem) {
    // sdz on 2:0:5:0 with partition sdz1; dm-3 built on sdz2.
    fs::path disk = system.sys / "bus" / "scsi" / "devices" / "2:0:5:0" / "block" / "sdz";
    fs::create_directories(disk / "sdz1");
    fs::create_directories(disk / "sdz2");
    // A directory named after the device built on the partition stands in for the entry sysfs
    // keeps under holders. The number of dm-3 itself is found under class/block.
    fs::create_directories(disk / "sdz2" / "holders" / "dm-3");
    fs::create_directories(system.sys / "class" / "block" / "dm-3");
    std::ofstream(disk / "dev") << "8:16\n";
    std::ofstream(disk / "sdz1" / "dev") << "8:17\n";
    std::ofstream(disk / "sdz2" / "dev") << "8:18\n";
    std::ofstream(system.sys / "class" / "block" / "dm-3" / "dev") << "253:3\n";

    struct Case {
        const char* mountinfo;
        const char* names;   // expected in the line; nullptr: accepted
    };
    // 8:17 is partition sdz1 itself. 253:3 is dm-3, reached from the disk through sdz2 and its
    // holder. 8:33 belongs to no part of this disk, so that mount must not matter.
    const Case cases[] = {
        {"36 25 8:17 / /media/mo rw,relatime - vfat /dev/sdz1 rw\n", "/media/mo"},
        {"40 25 253:3 / /srv rw - ext4 /dev/mapper/vg-srv rw\n", "/srv"},
        {"36 25 8:33 / /media/other rw - vfat /dev/sdc1 rw\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mountinfo);
        devices.clear();
        FakeDevice& device = add_device("sg3", "2:0:5:0", optical);
        std::ofstream(system.mountinfo) << "22 1 0:21 / /proc rw - proc proc rw\n" << c.mountinfo;
        // allow-disk is given to show that it does not lift the refusal of a mounted device.
        make_backend({{5, {"allow-disk"}}});
        if (!c.names) device.script.push_back(Reply{});
        said();
        Result r = run(5, test_unit_ready, 0);
        std::string err = said();
        if (c.names) {
            EXPECT_EQ(r, (Result{0x82, 0, 0}));
            EXPECT_NE(err.find(c.names), std::string::npos) << err;
            // The one command is the INQUIRY; the refusal comes before TEST UNIT READY is sent.
            EXPECT_EQ(device.seen.size(), 1u);
        } else {
            EXPECT_EQ(r, (Result{1, 0, 0}));
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(SgBackendTest, MissingDevicesAnswerNoDevice) {
    // No device is added, so target 5 fails in the lookup by address and target 6 on its explicit
    // path.
    make_backend({{5, {}}, {6, {"dev/sg-missing"}}});
    said();
    EXPECT_EQ(run(5, test_unit_ready, 0), (Result{0x82, 0, 0}));
    EXPECT_EQ(run(5, write_buffer(64), 64), (Result{0x82, 0, 0}));
    EXPECT_EQ(run(6, test_unit_ready, 0), (Result{0x82, 0, 0}));
    EXPECT_EQ(run(7, test_unit_ready, 0), (Result{0x82, 0, 0}));   // not in the table
    std::string err = said();
    EXPECT_NE(err.find("no SCSI generic device at 2:0:5:0"), std::string::npos) << err;
    EXPECT_NE(err.find("sg-missing"), std::string::npos) << err;
    // Target 5 was asked twice but gives one line, and target 7, which has no table line, gives
    // none.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;   // once per target

    // The same on this machine's own device tree, at a Linux host no
    // machine has (no real device may be touched here).
    adapter_line.words = {"250:0"};
    auto real = orv7::hosts::make_sg_backend(adapter_line, table);
    auto srb = request(5, test_unit_ready, 0);
    // The backend hands its line over and writes nothing itself: where it
    // goes is the driver's choice.
    testing::internal::CaptureStderr();
    real->execute(srb, {}, 1s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(srb.request_status(), 0x82);
    const std::vector<std::string> lines = real->take_said();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "no SCSI generic device at 250:0:5:0 (adapter 1, target 5)");
}

// The node is the device's lock: opened exclusively and locked by the run
// that uses it.  A node another run holds is refused before anything at all
// is sent, not even the INQUIRY of the guard, and its holder is named.
TEST_F(SgBackendTest, NodeAnotherRunHoldsIsRefusedBeforeAnythingIsSent) {
    using Kind = orv7::hosts::TargetClaim::Kind;
    FakeDevice& device = add_device("sg3", "2:0:5:0", optical);
    make_backend({{5, {}}});
    EXPECT_EQ(backend->holder(5), std::nullopt);

    // flock() belongs to the open file, not to the process, so a second open() in this same
    // process conflicts with the backend as another run would. It also explains why the holder
    // expected below is this process's own pid.
    const int other_run = open((system.dev / "sg3").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other_run, 0);
    ASSERT_EQ(flock(other_run, LOCK_EX | LOCK_NB), 0);
    const auto held = backend->claim(5);
    EXPECT_EQ(held.kind, Kind::held);
    EXPECT_EQ(held.holder, long(getpid()));
    EXPECT_EQ(held.lock, (system.dev / "sg3").string());
    EXPECT_EQ(backend->holder(5), std::optional<long>(getpid()));
    EXPECT_EQ(run(5, test_unit_ready, 0), (Result{0x82, 0, 0}));
    // Not even an INQUIRY was logged, so the lock is tried before the guard asks anything.
    EXPECT_TRUE(device.seen.empty());
    close(other_run);

    // A run of its own takes it, and then holds it against the next one.
    make_backend({{5, {}}});
    EXPECT_EQ(backend->claim(5).kind, Kind::taken);
    EXPECT_EQ(backend->claim(5).kind, Kind::taken) << "asked again, the same answer";
    EXPECT_EQ(backend->claim(6).kind, Kind::absent) << "not in the table";
    // Built from the same table line, this backend opens the node for itself and so competes with
    // the first for the lock.
    auto next_run = orv7::hosts::make_sg_backend(adapter_line, table, system);
    const auto refused = next_run->claim(5);
    EXPECT_EQ(refused.kind, Kind::held);
    EXPECT_EQ(refused.holder, long(getpid()));
    device.script.push_back(Reply{});
    EXPECT_EQ(run(5, test_unit_ready, 0), (Result{1, 0, 0}));
    EXPECT_EQ(device.seen.size(), 2u) << "the guard's INQUIRY after the lock, then the command";
    backend.reset();
    EXPECT_EQ(next_run->holder(5), std::nullopt) << "closing the node releases it";
}

TEST_F(SgBackendTest, ConfirmsTheDeviceFoundThroughSysfs) {
    // sysfs says sg3 is 2:0:5:0, but the opened node answers as 2:0:6:0.
    FakeDevice& moved = add_device("sg3", "2:0:5:0", optical);
    // Only the answer to SG_GET_SCSI_ID changes; the sysfs link still says 2:0:5:0.
    moved.id.scsi_id = 6;
    make_backend({{5, {}}});
    said();
    EXPECT_EQ(run(5, test_unit_ready, 0), (Result{0x82, 0, 0}));
    std::string err = said();
    EXPECT_NE(err.find("2:0:6:0"), std::string::npos) << err;
    // The addresses are compared before the INQUIRY, so the wrong device receives no command at
    // all.
    EXPECT_TRUE(moved.seen.empty());

    // An explicit path wins over the lookup and over the adapter's Linux
    // host (the node answers as 7:0:1:0 on an adapter for 2:0), but must be
    // a SCSI generic node.
    devices.clear();
    FakeDevice& explicit_node = add_device("sg9", "7:0:1:0", optical);
    FakeDevice& not_sg = add_device("sg8", "7:0:2:0", optical);
    // SG_GET_SCSI_ID on this node now fails with ENOTTY, as on a file that is not an sg node.
    not_sg.answers_scsi_id = false;
    // One path is relative to the table's folder and the other absolute; both forms are accepted
    // as target words.
    make_backend({{5, {"dev/sg9"}}, {4, {(system.dev / "sg8").string()}}});
    explicit_node.script.push_back(Reply{});
    said();
    EXPECT_EQ(run(5, test_unit_ready, 0), (Result{1, 0, 0}));
    EXPECT_EQ(run(4, test_unit_ready, 0), (Result{0x82, 0, 0}));
    err = said();
    EXPECT_NE(err.find("no SCSI generic device"), std::string::npos) << err;
    EXPECT_EQ(explicit_node.seen.size(), 2u);
    EXPECT_TRUE(not_sg.seen.empty());
}

TEST_F(SgBackendTest, KeepsTheSenseOfTheLastCheckConditionForRequestSense) {
    FakeDevice& device = add_device("sg3", "2:0:5:0", optical);
    make_backend({{5, {}}});
    auto sense_answer = [&](const Bytes& s) { return Reply().answer(s); };
    // Looks at the fixture's `data`, so it has to follow the run() it judges directly. Only the
    // first 18 bytes are compared.
    auto starts_with = [&](const Bytes& want) { return std::equal(want.begin(), want.end(), data.begin()); };

    // The device forgot its sense: the kept one is answered, once.
    device.script.assign({Reply().scsi_status(2, illegal_request), sense_answer(no_sense),
                          sense_answer(no_sense)});
    EXPECT_EQ(run(5, write_buffer(64), 64), (Result{4, 0, 2}));
    EXPECT_EQ(run(5, request_sense, 255), (Result{1, 0, 0}));
    EXPECT_TRUE(starts_with(illegal_request));
    EXPECT_EQ(run(5, request_sense, 255), (Result{1, 0, 0}));
    EXPECT_TRUE(starts_with(no_sense));

    // The device has something newer: that is what counts.
    device.script.assign({Reply().scsi_status(2, illegal_request), sense_answer(unit_attention)});
    // The result is not checked here, since the same step was checked above; the call is only
    // needed to leave a kept sense behind.
    run(5, write_buffer(64), 64);
    EXPECT_EQ(run(5, request_sense, 255), (Result{1, 0, 0}));
    EXPECT_TRUE(starts_with(unit_attention));

    // Any other command the device answers clears it, as on a parallel bus;
    // a transport failure does not.
    device.script.assign({Reply().scsi_status(2, illegal_request), Reply{}, sense_answer(no_sense)});
    run(5, write_buffer(64), 64);
    run(5, test_unit_ready, 0);
    run(5, request_sense, 255);
    EXPECT_TRUE(starts_with(no_sense));
    device.script.assign({Reply().scsi_status(2, illegal_request), Reply().host_byte(0x07), sense_answer(no_sense)});
    run(5, write_buffer(64), 64);
    EXPECT_EQ(run(5, test_unit_ready, 0), (Result{4, 0x14, 0}));
    run(5, request_sense, 255);
    EXPECT_TRUE(starts_with(illegal_request));
    // An empty script shows that REQUEST SENSE went to the device each time, even when the kept
    // sense was what the caller received.
    EXPECT_TRUE(device.script.empty());
}

TEST_F(SgBackendTest, RejectsTableWordsItCannotUse) {
    struct Case {
        std::vector<std::string> adapter_words;
        std::vector<std::string> target_words;
        const char* kind;
        int line;
    };
    // The line number tells which part is at fault: 1 for the adapter's words, 2 for the target's
    // kind or words. The last case has two valid-looking paths, and a target takes one.
    const Case cases[] = {
        {{"two"}, {}, "sg", 1},
        {{"2:0"}, {}, "orv7", 2},
        {{"2:0"}, {"speed=3"}, "sg", 2},
        {{"2:0"}, {"/dev/sg1", "/dev/sg2"}, "sg", 2},
    };
    for (const auto& c : cases) {
        table.file = dir / "scsimgr.conf";
        table.dir = dir;
        orv7::hosts::AdapterLine a;
        a.line = 1;
        a.number = 1;
        a.backend = "sg";
        a.words = c.adapter_words;
        a.targets.push_back(orv7::hosts::TargetLine{2, 1, 5, c.kind, c.target_words});
        try {
            orv7::hosts::make_sg_backend(a, table, system);
            // Reached only when no exception was thrown, which means the bad line was accepted.
            ADD_FAILURE() << "accepted";
        } catch (const orv7::hosts::TableError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_EQ(e.file(), table.file.string());
        }
    }
}

}  // namespace

// Before the first command the device is asked who it is: standard INQUIRY,
// then the VPD pages its page list names; a device that answers otherwise
// than the table pins is refused as the guard refuses a disk, before any
// command of the job.
TEST_F(SgBackendTest, AsksTheIdentityOnceAndRefusesADeviceThatIsNotThePinnedOne) {
    // Builds a VPD page: device type, page code, then the length of the list as a 16-bit number.
    // The high byte is fixed at 0, so a list may have at most 255 bytes.
    auto vpd_page = [](uint8_t code, Bytes list) {
        Bytes b{0x07, code, 0, uint8_t(list.size())};
        // Byte by byte: GCC 12 at -O3 takes an insert after a short
        // initialiser list for a copy out of bounds.
        for (uint8_t byte : list) b.push_back(byte);
        return b;
    };
    const Bytes naa = {0x30, 1, 2, 3, 4, 5, 6, 7};
    // The header of one designator in page 0x83: binary code set, type 3 (NAA), a reserved byte
    // and the length 8, followed by the eight bytes of `naa`. The identity gives them as the hex
    // text 3001020304050607.
    Bytes designators = {0x01, 0x03, 0x00, 0x08};
    for (uint8_t byte : naa) designators.push_back(byte);
    struct Case {
        const char* name;
        std::vector<std::string> pins;   // expect-…= words of the target line
        bool old_device;                 // standard data for every VPD request
        bool accepted;
        const char* answered;            // part of the refusal line
    };
    const std::vector<Case> cases = {
        {"no pins", {}, false, true, ""},
        {"pins that hold", {"expect-type=07", "expect-vendor=ORVTEST", "expect-serial=SN%2042"}, false, true, ""},
        {"an MO drive where an ORV7 is pinned", {"expect-product=ORV7*"}, false, false,
         "it answers as expect-type=07 expect-vendor=ORVTEST expect-product=MO%20DRIVE%20640 expect-serial=SN%2042 "
         "expect-designator=3001020304050607; the table expects expect-product=ORV7*"},
        {"a wrong serial", {"expect-serial=SN%2043"}, false, false, "the table expects expect-serial=SN%2043"},
        {"an old device and a serial pin", {"expect-serial=SN%2042"}, true, false, "(no serial)"},
        {"an old device, no pins", {}, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devices.clear();
        FakeDevice& device = add_device("sg3", "2:0:5:0", optical);
        device.vpd = {{0x00, vpd_page(0x00, {0x00, 0x80, 0x83})},
                      {0x80, vpd_page(0x80, {'S', 'N', ' ', '4', '2'})},
                      {0x83, vpd_page(0x83, designators)}};
        device.vpd_as_standard = c.old_device;
        // This call is made for adapter_line; the backend it builds knows no pins. They are added
        // to the target line next, and the backend is then built again from it.
        make_backend({{5, {}}});
        const orv7::hosts::LineWords w("scsimgr.conf", 2);
        for (const std::string& word : c.pins) ASSERT_TRUE(orv7::hosts::pin_word(w, word, adapter_line.targets[0].pins));
        backend = orv7::hosts::make_sg_backend(adapter_line, table, system);
        if (c.accepted) device.script.assign({Reply{}, Reply{}});
        said();
        const Result first = run(5, test_unit_ready, 0);
        const Result second = run(5, test_unit_ready, 0);
        const std::string err = said();
        // The old device answers page 0x00 with standard data, so there is no page list to follow
        // and nothing more is asked.
        EXPECT_EQ(device.vpd_seen, c.old_device ? std::vector<uint8_t>{0x00} : (std::vector<uint8_t>{0x00, 0x80, 0x83}))
            << "asked once, and only the listed pages";
        if (c.accepted) {
            EXPECT_EQ(first, (Result{1, 0, 0}));
            EXPECT_EQ(second, (Result{1, 0, 0}));
            EXPECT_EQ(err, "");
            const auto id = backend->identity(5);
            ASSERT_TRUE(id);
            EXPECT_EQ(id->product, "MO DRIVE 640");
            EXPECT_EQ(id->serial, c.old_device ? std::nullopt : std::optional<std::string>("SN 42"));
            EXPECT_EQ(id->designator, c.old_device ? std::nullopt : std::optional<std::string>("3001020304050607"));
        } else {
            EXPECT_EQ(first, (Result{0x82, 0, 0}));
            EXPECT_EQ(second, (Result{0x82, 0, 0}));
            // The run ends on the claim's refusal, which gives the line.
            const orv7::hosts::TargetClaim claim = backend->claim(5);
            EXPECT_EQ(claim.kind, orv7::hosts::TargetClaim::Kind::mismatch);
            EXPECT_NE(claim.reason.find(c.answered), std::string::npos) << claim.reason;
            EXPECT_EQ(claim.reason.find('\n'), std::string::npos);
            // Unlike a refused disk, a mismatch is not announced through take_said(); its text is
            // found in the claim and in refusal().
            EXPECT_EQ(err, "");
            EXPECT_EQ(backend->refusal(5), claim.reason);
            EXPECT_FALSE(backend->identity(5));
            ASSERT_EQ(device.seen.size(), 1u) << "nothing but the standard INQUIRY (and the VPD pages) reached it";
        }
    }
}

// Two nodes of one device (two host adapters, or an sg node and an iSCSI
// session) are two path locks but one device: the device's host-wide lock,
// named by who it says it is, keeps a second run off it.  A device that
// gives neither serial nor designator is locked by its node alone.
TEST_F(SgBackendTest, OneDeviceThroughTwoNodesIsOneRunAtATime) {
    // Without root the folder made in SetUp() belongs to another user, so the device lock cannot
    // be tested there.
    if (::geteuid() != 0) GTEST_SKIP() << "the lock folder must be root's";
    using Kind = orv7::hosts::TargetClaim::Kind;
    auto vpd_page = [](uint8_t code, Bytes list) {
        Bytes b{0x07, code, 0, uint8_t(list.size())};
        // Byte by byte: GCC 12 at -O3 takes an insert after a short
        // initialiser list for a copy out of bounds.
        for (uint8_t byte : list) b.push_back(byte);
        return b;
    };
    struct Case {
        const char* name;
        bool serials;          // the device gives a serial (page 0x80)
        bool second_refused;
        std::size_t lock_files;
    };
    for (const Case& c : {Case{"with a serial", true, true, 1}, Case{"with none", false, false, 0}}) {
        SCOPED_TRACE(c.name);
        devices.clear();
        // Removes the lock files of the previous case, so that the count below starts from zero.
        for (const auto& e : fs::directory_iterator(system.lock_folder)) fs::remove(e.path());
        FakeDevice& one = add_device("sg3", "2:0:5:0", optical);
        FakeDevice& two = add_device("sg4", "2:0:6:0", optical);
        for (FakeDevice* d : {&one, &two}) {
            // The page list names 0x80 but not 0x83, so the serial alone identifies the device.
            // Without serials `vpd` stays empty and each VPD request is refused.
            if (c.serials) d->vpd = {{0x00, vpd_page(0x00, {0x00, 0x80})}, {0x80, vpd_page(0x80, {'S', '7'})}};
            d->script.assign({Reply{}});
        }
        make_backend({{5, {}}});
        // A copy of the table line with target 6 in place of 5, which leads to 2:0:6:0 and so to
        // sg4. The two backends thus lock different nodes.
        auto other_path = orv7::hosts::make_sg_backend(
            [&] {
                orv7::hosts::AdapterLine a = adapter_line;
                a.targets[0].id = 6;
                return a;
            }(),
            table, system);
        // Has to come first: this run takes the device lock that the second backend meets.
        EXPECT_EQ(run(5, test_unit_ready, 0), (Result{1, 0, 0}));
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(system.lock_folder)) ++files;
        EXPECT_EQ(files, c.lock_files);

        auto srb = request(6, test_unit_ready, 0);
        // A span of length 0 over a real buffer, so the data pointer is not null.
        std::vector<uint8_t> area(16);
        other_path->execute(srb, std::span<uint8_t>(area.data(), 0), 1s);
        const orv7::hosts::TargetClaim claim = other_path->claim(6);
        if (c.second_refused) {
            EXPECT_EQ(srb.request_status(), 0x82);
            EXPECT_EQ(claim.kind, Kind::held);
            EXPECT_EQ(claim.holder, long(::getpid()));
            // The lock's name is made of vendor, product and serial, with the spaces inside the
            // product written as %20, so both nodes arrive at the same file.
            EXPECT_NE(claim.lock.find("orv7dl-device-s-ORVTEST-MO%20DRIVE%20640-S7.lock"), std::string::npos)
                << claim.lock;
            // Here the INQUIRY is sent before the refusal, unlike with a held node, because the
            // lock's name is known only once the device has said who it is.
            EXPECT_EQ(two.seen.size(), 1u) << "the standard INQUIRY alone: no command of the job";
        } else {
            EXPECT_EQ(srb.request_status(), 1);
            EXPECT_EQ(claim.kind, Kind::taken);
            EXPECT_EQ(two.seen.size(), 2u);
        }
    }
}
