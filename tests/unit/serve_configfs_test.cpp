// The configfs entries of orv7emu against a fake tree that keeps configfs's
// rules: the kernel makes a portal group's lun, np and attrib folders
// itself, they cannot be removed on their own, and a folder goes only when
// nothing made in it is left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "serve/configfs.h"
#include "support/files.h"

namespace orv7::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Applies the backstore, loopback and iSCSI plans to a temporary folder through a ConfigTree whose
// overrides refuse what configfs would refuse and journal each step that succeeded. The tests
// judge the result in two ways: by the places of entries in the journal, where order matters, and
// by comparing the set of paths before and after, where undoing or clearing up must leave no
// trace. The folders named here appear by themselves in a new portal group and cannot be removed
// directly.
const std::set<std::string> kernel_folders{"lun", "np", "attrib", "auth"};
// The secret is searched for in error messages, so it must be text that no path or message
// contains by chance.
const ChapLogin test_login{"orv7emu", "the-secret-of-this-test"};

class FakeTree : public ConfigTree {
public:
    using ConfigTree::ConfigTree;
    // Paths are relative to the root, as in "mkdir PATH", "write PATH=VALUE" or "chmod PATH=700".
    // An entry is added only after its operation succeeded, so a refused step leaves none.
    std::vector<std::string> journal;
    std::string refuse;   // the path whose operation fails with EINVAL ("chmod PATH": its mode)

protected:
    std::string rel(const fs::path& p) const { return p.lexically_relative(root()).string(); }
    void check(const fs::path& p) {
        if (rel(p) == refuse) throw std::system_error(EINVAL, std::generic_category());
    }
    void make_folder(const fs::path& p) override {
        check(p);
        ConfigTree::make_folder(p);
        journal.push_back("mkdir " + rel(p));
        const std::string leaf = p.filename().string();
        // What the kernel would make is created without a journal entry, so the journal holds only
        // the steps asked for. A device such as core/user_7007/orv7emu-4 is known by its parent's
        // name and gets attrib alone.
        if (leaf.starts_with("tpgt_"))
            for (const std::string& k : kernel_folders) fs::create_directory(p / k);
        if (p.parent_path().filename().string().starts_with("user_")) fs::create_directory(p / "attrib");
    }
    void write_value(const fs::path& p, const std::string& value) override {
        check(p);
        // Values become plain files here. Writing one before its folder exists fails, which
        // exposes a plan whose steps are out of order.
        if (!fs::is_directory(p.parent_path())) throw std::system_error(ENOENT, std::generic_category());
        test::write_text(p, value);
        journal.push_back("write " + rel(p) + "=" + value);
    }
    void make_link(const fs::path& link, const fs::path& to) override {
        check(link);
        // An ordinary file system accepts a dangling link, so the target is checked here: a LUN
        // can be linked only once its device exists.
        if (!fs::is_directory(to)) throw std::system_error(ENOENT, std::generic_category());
        ConfigTree::make_link(link, to);
        journal.push_back("link " + rel(link));
    }
    void set_mode(const fs::path& p, unsigned bits) override {
        // The "chmod " prefix lets a test refuse the mode change alone while making the same
        // folder still succeeds.
        if ("chmod " + rel(p) == refuse) throw std::system_error(EINVAL, std::generic_category());
        ConfigTree::set_mode(p, bits);
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", bits);
        journal.push_back("chmod " + rel(p) + "=" + octal);
    }
    void remove_folder(const fs::path& p) override {
        if (kernel_folders.count(p.filename().string())) throw std::system_error(EPERM, std::generic_category());
        // Attributes and the kernel's own folders go with it; anything made
        // in it keeps it.
        for (const auto& e : fs::directory_iterator(p)) {
            // Links are left where they are, since they must go through remove_link first.
            // symlink_status looks at the link itself, so a link to a device folder is not taken
            // for a folder.
            if (fs::is_symlink(e.symlink_status())) continue;
            if (fs::is_regular_file(e.symlink_status())) fs::remove(e.path());
            else if (kernel_folders.count(e.path().filename().string())) {
                // Only the attribute files are cleared. If lun still holds lun_0, the rmdir below
                // fails and lun stays, so the portal group is not empty either.
                for (const auto& f : fs::directory_iterator(e.path()))
                    if (fs::is_regular_file(f.symlink_status())) fs::remove(f.path());
                ::rmdir(e.path().c_str());
            }
        }
        ConfigTree::remove_folder(p);
        journal.push_back("rmdir " + rel(p));
    }
    void remove_link(const fs::path& p) override {
        ConfigTree::remove_link(p);
        journal.push_back("unlink " + rel(p));
    }
};

class ServeConfig : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        char name[] = "/tmp/orv7-configfs-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        // Only core exists at the start. The loopback and iscsi folders come from the plans.
        fs::create_directories(root / "core");
    }
    void TearDown() override { fs::remove_all(root); }

    // Every path under the root, relative.
    std::set<std::string> tree() const {
        std::set<std::string> all;
        // The iterator does not follow links to folders, so a device is not listed a second time
        // through its LUN link.
        for (const auto& e : fs::recursive_directory_iterator(root)) all.insert(e.path().lexically_relative(root).string());
        return all;
    }
    // The backstores go first because both fabrics link to their devices. The 7s timeout is what
    // later shows up as cmd_time_out=7.
    void apply_all(ConfigTree& t, const std::vector<int>& targets, bool iscsi,
                   const std::optional<ChapLogin>& login = test_login) {
        for (const auto& s : backstore_plan(targets, 7s)) t.apply(s);
        for (const auto& s : loopback_plan(targets)) t.apply(s);
        if (iscsi)
            for (const auto& s : iscsi_plan(targets, "127.0.0.1:3260", login)) t.apply(s);
    }
};

// A missing entry fails the test but does not stop it; the index returned is then the journal's
// size, later than any recorded step.
std::size_t position(const std::vector<std::string>& journal, const std::string& entry) {
    const auto it = std::find(journal.begin(), journal.end(), entry);
    EXPECT_NE(it, journal.end()) << "never done: " << entry;
    return std::size_t(it - journal.begin());
}

TEST_F(ServeConfig, EachTargetIsConfiguredInTheOrderTheKernelNeeds) {
    FakeTree t(root);
    apply_all(t, {4, 5}, true);
    const auto& j = t.journal;
    for (int id : {4, 5}) {
        SCOPED_TRACE(id);
        const std::string T = std::to_string(id);
        const std::string dev = "core/user_7007/orv7emu-" + T;
        // Loopback has one name with a portal group per target, tpgt_4 and tpgt_5, while iSCSI has
        // a name per target, each with its own tpgt_1.
        const std::string tpg = std::string("loopback/") + loopback_wwn + "/tpgt_" + T;
        const std::string itpg = "iscsi/iqn.2026-12.orv7emu:target" + T + "/tpgt_1";
        const std::size_t config = position(j, "write " + dev + "/control=dev_config=orv7emu/" + T);
        const std::size_t timeout = position(j, "write " + dev + "/attrib/cmd_time_out=7");
        const std::size_t enable = position(j, "write " + dev + "/enable=1");
        const std::size_t nexus = position(j, "write " + tpg + "/nexus=" + loopback_initiator);
        const std::size_t loop_lun = position(j, "link " + tpg + "/lun/lun_0/orv7emu-" + T);
        const std::size_t iscsi_lun = position(j, "link " + itpg + "/lun/lun_0/orv7emu-" + T);
        const std::size_t portal = position(j, "mkdir " + itpg + "/np/127.0.0.1:3260");
        const std::size_t hidden = position(j, "chmod iscsi/iqn.2026-12.orv7emu:target" + T + "=700");
        const std::size_t user = position(j, "write " + itpg + "/auth/userid=orv7emu");
        const std::size_t secret = position(j, "write " + itpg + "/auth/password=" + test_login.secret);
        const std::size_t auth = position(j, "write " + itpg + "/attrib/authentication=1");
        const std::size_t acls = position(j, "write " + itpg + "/attrib/generate_node_acls=1");
        const std::size_t wp = position(j, "write " + itpg + "/attrib/demo_mode_write_protect=0");
        const std::size_t on = position(j, "write " + itpg + "/enable=1");
        EXPECT_LT(config, enable);
        EXPECT_LT(timeout, enable);
        EXPECT_LT(enable, loop_lun);
        EXPECT_LT(nexus, loop_lun) << "a LUN linked before the nexus is never scanned";
        EXPECT_LT(iscsi_lun, on);
        EXPECT_LT(hidden, secret) << "the secret was readable by others for a moment";
        // If the latest of these steps comes before the enabling, they all do.
        EXPECT_LT(std::max({portal, user, secret, auth, acls, wp}), on);
        EXPECT_EQ(fs::status(root / ("iscsi/iqn.2026-12.orv7emu:target" + T)).permissions(), fs::perms::owner_all);
        // The link points at the device.
        EXPECT_EQ(fs::read_symlink(root / tpg / "lun/lun_0" / ("orv7emu-" + T)), root / dev);
    }
}

TEST_F(ServeConfig, TheOpenExportAsksNoLoginAndWritesNone) {
    FakeTree t(root);
    apply_all(t, {4}, true, std::nullopt);
    const std::string itpg = "iscsi/iqn.2026-12.orv7emu:target4/tpgt_1";
    position(t.journal, "write " + itpg + "/attrib/authentication=0");
    // The fake's own auth folder is not journaled, so a match here could only be a step of the
    // plan.
    for (const std::string& e : t.journal) EXPECT_EQ(e.find("/auth/"), std::string::npos) << e;
}

TEST_F(ServeConfig, UndoLeavesTheTreeAsItWasSaveTheFabricsFolders) {
    const std::set<std::string> before = tree();
    FakeTree t(root);
    apply_all(t, {0, 4, 6}, true);
    EXPECT_GT(tree().size(), before.size() + 20);
    EXPECT_TRUE(t.undo_all().empty());
    std::set<std::string> after = tree();
    // Each erase returns 1 if the folder was there, so the sum of 2 shows that both stayed, and
    // taking them out lets the rest be compared.
    EXPECT_EQ(after.erase("loopback") + after.erase("iscsi"), 2u);
    EXPECT_EQ(after, before);
    EXPECT_EQ(t.applied(), 0u);
}

TEST_F(ServeConfig, AFolderThatExistedIsKeptAndARefusedStepIsUndone) {
    // With both fabric folders present beforehand, undoing must restore the tree exactly, with no
    // allowance for folders left behind.
    fs::create_directories(root / "loopback/naa.other/tpgt_1");
    fs::create_directories(root / "iscsi");
    const std::set<std::string> before = tree();
    struct Case {
        std::string refused;
        std::string names;   // what the error must name
    };
    const Case cases[] = {
        {"core/user_7007/orv7emu-5/enable", "cannot write '1' to"},
        {std::string("loopback/") + loopback_wwn + "/tpgt_5/lun/lun_0/orv7emu-5", "cannot link"},
        {"iscsi/iqn.2026-12.orv7emu:target4/tpgt_1/np/127.0.0.1:3260", "cannot make"},
        {"chmod iscsi/iqn.2026-12.orv7emu:target5", "cannot make 700 the mode of"},
        {"iscsi/iqn.2026-12.orv7emu:target4/tpgt_1/auth/password", "cannot write the secret to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        // The tree object is new for each case but the root is shared, so each case starts from
        // what the previous undo left.
        FakeTree t(root);
        t.refuse = c.refused;
        try {
            apply_all(t, {4, 5}, true);
            ADD_FAILURE() << "the refused step went through";
        } catch (const ConfigError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.names), std::string::npos) << what;
            const std::string path = c.refused.starts_with("chmod ") ? c.refused.substr(6) : c.refused;
            EXPECT_NE(what.find((root / path).string()), std::string::npos) << what;
            EXPECT_NE(what.find("Invalid argument"), std::string::npos) << what;
            // Other failed writes quote their value, as in "cannot write '1' to", so the password
            // needs wording of its own.
            EXPECT_EQ(what.find(test_login.secret), std::string::npos) << "a refusal shows the secret";
        }
        EXPECT_TRUE(t.undo_all().empty());
        EXPECT_EQ(tree(), before);
    }
}

TEST_F(ServeConfig, WhatAKilledRunLeftIsFoundByItsNamesAndNothingElse) {
    // Another user's entries, in the same folders.
    fs::create_directories(root / "core/user_1/disk0");
    fs::create_directories(root / "loopback/naa.5001405000000001/tpgt_4/lun/lun_0");
    fs::create_directories(root / "iscsi/iqn.2003-01.org.example:disk/tpgt_1");
    const std::set<std::string> foreign = tree();
    {
        // Leaving this scope destroys the tree object without undo_all, and its entries must stay
        // on disk for the rest of the test to mean anything.
        FakeTree killed(root);
        apply_all(killed, {4, 5}, true);
        // The run died: nothing undone.
    }
    // This object has applied nothing itself, so it can find the leftovers only by their names on
    // disk.
    FakeTree fresh(root);
    std::vector<std::string> problems;
    const std::vector<std::string> removed = fresh.remove_stale(problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(removed, (std::vector<std::string>{std::string("loopback/") + loopback_wwn,
                                                 "iscsi/iqn.2026-12.orv7emu:target4",
                                                 "iscsi/iqn.2026-12.orv7emu:target5", "core/user_7007"}));
    EXPECT_EQ(tree(), foreign);
    // Nothing left: nothing said.
    EXPECT_TRUE(fresh.remove_stale(problems).empty());
    // The fabrics' links went before the devices they point at.
    const auto& j = fresh.journal;
    EXPECT_LT(position(j, std::string("unlink loopback/") + loopback_wwn + "/tpgt_4/lun/lun_0/orv7emu-4"),
              position(j, "rmdir core/user_7007/orv7emu-4"));
}

}  // namespace
}  // namespace orv7::serve
