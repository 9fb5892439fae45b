/*
 * Builds outcomes by hand and checks how they are worded, so no process is ended and no socket
 * opened. A test fills an OwnerOutcome, puts it in a PortOutcome with the port and whether it came
 * free, and passes that to textReport, in English or Chinese, or to jsonReport. Other tests call
 * the smaller functions directly: exitStatus, stopCommand, managerWords, listingFailedMessage,
 * helpText and usageMessage. Most expectations are complete strings, so a change of wording,
 * spacing or key order shows up here. The outcomes are initialised by position, so reordering the
 * fields of those structs changes what the tests say.
 */
#include "command/report.h"

#include <gtest/gtest.h>

namespace freeport {
namespace {

using Result = OwnerOutcome::Result;
using Why = OwnerOutcome::Why;

// One held port is enough for status 1, however many others came free. An empty list gives 0,
// since nothing in it is still held.
TEST(ExitStatus, ZeroOnlyWhenEveryPortIsFree) {
    PortOutcome free{80, true, {}};
    PortOutcome held{81, false, {}};
    EXPECT_EQ(exitStatus({}), 0);
    EXPECT_EQ(exitStatus({free, free}), 0);
    EXPECT_EQ(exitStatus({free, held}), 1);
    EXPECT_EQ(exitStatus({held}), 1);
}

// The dialogue says "占用该端口的进程已退出" of an owner gone by itself:
// the report words the same event the same way.
TEST(Text, AnOwnerGoneByItselfIsWordedAsTheDialogueWordsIt) {
    // The positions are PID, name, protocol, local address, result, reason and the error text of a
    // tool or system; the last is left empty here. PID and name are optional, which the tests of
    // hidden owners use.
    OwnerOutcome exited{50, "server", "TCP", "0.0.0.0:8080", Result::Exited, Why::None, {}, {}};
    // The second argument picks the language: true is Chinese, false English. Index 0 is the first
    // owner's line, as owners come before the line on the port itself.
    EXPECT_EQ(textReport({{8080, true, {exited}}}, true)[0].text,
              "8080/TCP 0.0.0.0:8080  进程 50 server：已退出");
    EXPECT_EQ(textReport({{8080, true, {exited}}}, false)[0].text,
              "8080/TCP 0.0.0.0:8080  pid 50 server: had already exited");
}

// The first expectation covers the whole output with its final newline. It fixes the order of the
// keys and the rule that a reader of the JSON finds each key present: a fact not known is null,
// and a list of parents not known is an empty array.
TEST(Json, ShapeAndEscaping) {
    OwnerOutcome ended{1234, "node.exe", "TCP", "0.0.0.0:8080", Result::Ended, Why::None, {}, {}};
    OwnerOutcome failed{77,
                        std::nullopt,
                        "UDP",
                        "[::]:8080",
                        Result::Failed,
                        Why::Tool,
                        "ERROR: \"access\\denied\"\n\x01",
                        {}};
    // An owner that could not be seen has neither PID nor name. Both must come out as null, not as
    // 0 or an empty string, which could be taken for real values.
    OwnerOutcome hidden{std::nullopt,   std::nullopt, "TCP", "[::1]:9",
                        Result::Failed, Why::Hidden,  {},    {}};
    EXPECT_EQ(jsonReport({{8080, true, {ended}}}),
              "{\"ports\":[{\"port\":8080,\"free\":true,\"owners\":[{\"pid\":1234,\"name\":"
              "\"node.exe\",\"protocol\":\"TCP\",\"local\":\"0.0.0.0:8080\",\"result\":"
              "\"ended\",\"error\":null,\"container\":null,\"unit\":null,\"service\":null,"
              "\"commandLine\":null,\"cwd\":null,\"user\":null,\"started\":null,\"parents\":[],"
              "\"startedBy\":null}]}]}\n");
    // Three ports in one report: one whose owner has an awkward error text, one whose owner is
    // hidden, and one with no owner at all, which must still be listed, with an empty owners
    // array.
    std::string json = jsonReport({{8080, false, {failed}}, {9, false, {hidden}}, {7, true, {}}});
    EXPECT_NE(json.find("\"error\":\"ERROR: \\\"access\\\\denied\\\"\\n\\u0001\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"pid\":null,\"name\":null,\"protocol\":\"TCP\""), std::string::npos);
    EXPECT_NE(json.find("{\"port\":7,\"free\":true,\"owners\":[]}"), std::string::npos);
}

// What a holder is: every fact in the JSON report as read, nothing where
// unread; in the text, what fits in 80 columns of one line.
TEST(Who, JsonHasEveryFactAndTextFitsOneLine) {
    OwnerOutcome owner{4123, "node", "TCP", "127.0.0.1:3000", Result::Listed, Why::None, {}, {}};
    OwnerOutcome::Who who;
    who.commandLine = {"/usr/bin/node", "node_modules/.bin/vite", "--port", "3000", "\x1b[2J"};
    who.cwd = "/home/ann/web";
    who.uid = 1000;
    who.user = "ann";
    who.started = 1'800'000'000;
    // This makes 7507 seconds. The text gives the two largest units, 2h 5m, and drops the 7
    // seconds.
    who.up = 2 * 3600 + 5 * 60 + 7;
    // Nearest parent first: sh started the holder, npm started sh, and systemd stands at the top.
    // The text passes over sh and names npm as the starter, but the JSON lists all three in this
    // order.
    who.parents = {{4101, "sh", {"sh", "-c", "vite"}},
                   {4100, "npm", {"npm", "run", "dev"}},
                   {1, "systemd", {}}};
    owner.who = who;
    std::string json = jsonReport({{3000, false, {owner}}});
    EXPECT_NE(
        json.find("\"commandLine\":[\"/usr/bin/node\",\"node_modules/.bin/vite\",\"--port\","
                  "\"3000\",\"\\u001b[2J\"],\"cwd\":\"/home/ann/web\",\"user\":{\"uid\":1000,"
                  "\"name\":\"ann\"},\"started\":\"2027-01-15T08:00:00Z\",\"parents\":[{\"pid\":"
                  "4101,\"name\":\"sh\"},{\"pid\":4100,\"name\":\"npm\"},{\"pid\":1,\"name\":"
                  "\"systemd\"}]"),
        std::string::npos)
        << json;
    // Each row: the local address, then the line that must come of it.
    struct Case {
        std::string local;
        std::string line;
    };
    // Both rows hit 80 columns exactly. In the first, address and verdict take 49, and the
    // brackets with the age leave 17 for the command line, "node node_modu...". In the second they
    // take 54, so keeping the age would leave the command line only 12. The age goes instead, and
    // the command line gets 22.
    for (const Case& c : std::vector<Case>{
             {"[::]:3000",
              "3000/TCP [::]:3000  pid 4123 node: holds the port  [node node_modu...; up 2h 5m]"},
             // The command line gives way down to its least, then the age
             // and the starter are left out.
             {"127.0.0.1:3000",
              "3000/TCP 127.0.0.1:3000  pid 4123 node: holds the port  [node node_modules/....]"},
         }) {
        owner.local = c.local;
        std::string line = textReport({{3000, false, {owner}}}, false)[0].text;
        EXPECT_EQ(line, c.line);
        // This checks the expected strings themselves as well: a row edited to some other width
        // fails here even if the report matches it.
        EXPECT_EQ(columns(line), 80u) << line;
    }
    // With no room left, nothing is added.
    owner.local = "[0000:0000:0000:0000:0000:0000:0000:0001]:3000";
    // The address alone is 46 columns long, which brings the plain line to 86. The limit governs
    // only the bracketed extra: the line is neither cut nor given an empty pair of brackets.
    EXPECT_EQ(textReport({{3000, false, {owner}}}, false)[0].text,
              "3000/TCP [0000:0000:0000:0000:0000:0000:0000:0001]:3000  pid 4123 node: holds the "
              "port");
    // A short line leaves room for the starter, by its command line or else
    // by its name; a shell between them says nothing.
    owner.local = ":3";
    owner.result = Result::Ended;
    // With this command line the result is exactly 80 columns wide with the starter given as plain
    // "npm". Its full command line, "npm run dev", would need 88, so the name stands in for it.
    owner.who->commandLine = {"/usr/bin/node", "vite"};
    EXPECT_EQ(textReport({{3, true, {owner}}}, false)[0].text,
              "3/TCP :3  pid 4123 node: ended  [node vite; up 2h 5m; started by npm (pid 4100)]");
    // Dropping the holder's own command line frees 11 columns. The starter's full command line now
    // fits, and the line comes to 77.
    owner.who->commandLine.clear();
    EXPECT_EQ(textReport({{3, true, {owner}}}, false)[0].text,
              "3/TCP :3  pid 4123 node: ended  [up 2h 5m; started by npm run dev (pid 4100)]");
    // Unread, unsaid; and no guessed user for a uid with no name.
    OwnerOutcome bare{9, "x", "TCP", "0.0.0.0:1", Result::Listed, Why::None, {}, {}};
    // The facts are present but empty, unlike an owner whose who was never set. The text must then
    // add no brackets, and a uid without a name appears in the JSON with a null name but not in
    // the text.
    bare.who = OwnerOutcome::Who{};
    bare.who->uid = 2601;
    EXPECT_EQ(textReport({{1, false, {bare}}}, false)[0].text,
              "1/TCP 0.0.0.0:1  pid 9 x: holds the port");
    json = jsonReport({{1, false, {bare}}});
    EXPECT_NE(json.find("\"commandLine\":null,\"cwd\":null,\"user\":{\"uid\":2601,\"name\":null},"
                        "\"started\":null,\"parents\":[]"),
              std::string::npos)
        << json;
    // Windows: the token's user by its SID, which has no uid.
    bare.who->uid.reset();
    bare.who->sid = "S-1-5-21-7-8-9-1001";
    bare.who->user = "ann";
    json = jsonReport({{1, false, {bare}}});
    EXPECT_NE(json.find("\"user\":{\"sid\":\"S-1-5-21-7-8-9-1001\",\"name\":\"ann\"},"),
              std::string::npos)
        << json;
}

TEST(Text, ProblemsAreMarkedAndToolMessagesStayOnOneLine) {
    OwnerOutcome refused{4, "System", "TCP", "0.0.0.0:445", Result::Refused, Why::System, {}, {}};
    // The newline in the tool's message must turn into a space, "a b", or one owner would take up
    // two lines of the report.
    OwnerOutcome failed{9, "x", "TCP", "0.0.0.0:445", Result::Failed, Why::Tool, "a\nb", {}};
    auto lines = textReport({{445, false, {refused, failed}}}, false);
    // Two owner lines and then one for the port, because it is still held. The assertion stops the
    // test before the indexing below can run past the end.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text,
              "445/TCP 0.0.0.0:445  pid 4 System: refused (system process: the kernel's SMB file "
              "sharing (the LanmanServer service))");
    EXPECT_TRUE(lines[0].problem);
    EXPECT_EQ(lines[1].text, "445/TCP 0.0.0.0:445  pid 9 x: failed (a b)");
    EXPECT_EQ(lines[2].text, "445: still in use");
    EXPECT_TRUE(lines[2].problem);
    OwnerOutcome hidden{std::nullopt,   std::nullopt, "TCP", "[::]:80",
                        Result::Failed, Why::Hidden,  "",    {}};
    // The fields are how the engines answered, whether Podman is meant instead of Docker, whether
    // a container is only a possibility, and the port. The third one puts "if a container
    // publishes it" before the advice, as nothing has shown that a container is involved.
    hidden.byHand = {OwnerOutcome::ByHand::Engines::Refused, false, true, 80};
    EXPECT_EQ(textReport({{80, false, {hidden}}}, false)[0].text,
              "80/TCP [::]:80  owner not visible: failed (owner not visible to this user: run as "
              "root (sudo); if a container publishes it, the container engine refused us: docker "
              "ps --filter publish=80, then docker stop NAME as a user who may (root or the "
              "docker group))");
    // A port that is free and had no owners still gets its own line, and that line is not marked
    // as a problem.
    auto zh = textReport({{445, true, {}}}, true);
    EXPECT_EQ(zh[0].text, "445：已空闲");
    EXPECT_FALSE(zh[0].problem);
}

// How each manager's charge is stopped by hand, in both languages: the
// commands as typed, the rest in the report's own words.
TEST(Report, StopCommandsFromTheManagersFacts) {
    using Tool = Managed::ByHand::Tool;
    struct Case {
        Managed::ByHand byHand;
        std::string name;
        std::string en;
        std::string zh;
    };
    // The positions of ByHand after the tool are: needs sudo, belongs to a user's own manager,
    // that user's uid, and the published port. A uid adds whose account to use. DockerPublisher
    // looks the container up by port 8080 and leaves the name out, since the name is the
    // publisher's and not the container's. With no tool the command is empty.
    for (const Case& c : std::vector<Case>{
             {{Tool::None}, "web", "", ""},
             {{Tool::Docker}, "web", "docker stop web", "docker stop web"},
             {{Tool::Podman}, "web", "podman stop web", "podman stop web"},
             {{Tool::Systemctl, true},
              "nginx.service",
              "sudo systemctl stop nginx.service",
              "sudo systemctl stop nginx.service"},
             {{Tool::Systemctl, false, true},
              "app.service",
              "systemctl --user stop app.service",
              "systemctl --user stop app.service"},
             {{Tool::Systemctl, false, true, 1000},
              "app.service",
              "systemctl --user stop app.service as user 1000",
              "以用户 1000 的身份执行 systemctl --user stop app.service"},
             {{Tool::ServiceControl}, "MSSQLSERVER", "sc stop MSSQLSERVER", "sc stop MSSQLSERVER"},
             {{Tool::AirPlaySetting},
              "AirPlay Receiver",
              "turn off AirPlay Receiver in System Settings → General → AirDrop & Handoff",
              "在“系统设置 → 通用 → 隔空投送与接力”中关闭“隔空播放接收器”"},
             {{Tool::DockerPublisher, false, false, std::nullopt, 8080},
              "Docker Desktop",
              "docker stop $(docker ps -q --filter publish=8080)",
              "docker stop $(docker ps -q --filter publish=8080)"},
         }) {
        // Only the name and the facts on stopping by hand are filled in; the kind stays at its
        // default. The command must therefore follow from those two alone.
        Managed managed;
        managed.name = c.name;
        managed.byHand = c.byHand;
        EXPECT_EQ(stopCommand(managed, false), c.en);
        EXPECT_EQ(stopCommand(managed, true), c.zh);
    }
}

// What a manager keeps is named in both reports, by its kind; one that its
// manager would not stop says how to stop it by hand.
TEST(Report, ManagedHoldersAreNamedByTheirKind) {
    using Kind = Managed::Kind;
    struct Case {
        Managed managed;
        Result result;
        Why why;
        std::string json;
        std::string text;
    };
    // One row for each kind, and each with a different result: stopped, not stopped, and merely
    // listed. In the JSON the key of the row's kind holds an object while the other two stay null.
    // The way to stop by hand is told only where the manager failed, so the unit that was stopped
    // says nothing of systemctl.
    Case cases[] = {
        {{Kind::Unit,
          "nginx.service",
          "A web server",
          "",
          "",
          "system",
          {Managed::ByHand::Tool::Systemctl, true}},
         Result::Ended,
         Why::None,
         "\"container\":null,\"unit\":{\"name\":\"nginx.service\",\"displayName\":\"A web "
         "server\"},\"service\":null",
         "80/TCP 0.0.0.0:80  pid 7 nginx: unit nginx.service (A web server) stopped"},
        {{Kind::Service,
          "MSSQLSERVER",
          "SQL Server (MSSQLSERVER)",
          "",
          "",
          "",
          {Managed::ByHand::Tool::ServiceControl}},
         Result::Failed,
         Why::Manager,
         "\"container\":null,\"unit\":null,\"service\":{\"name\":\"MSSQLSERVER\","
         "\"displayName\":\"SQL Server (MSSQLSERVER)\"}",
         "80/TCP 0.0.0.0:80  pid 7 nginx: service MSSQLSERVER (SQL Server (MSSQLSERVER)) not "
         "stopped (its manager did not stop it: Access is denied.; stop it by hand: sc stop "
         "MSSQLSERVER from an administrator's console)"},
        {{Kind::Container, "web", "", "3f2a9c1b7d4e", "busybox", "/run/docker.sock"},
         Result::Listed,
         Why::None,
         "\"container\":{\"id\":\"3f2a9c1b7d4e\",\"name\":\"web\",\"image\":\"busybox\"},"
         "\"unit\":null,\"service\":null",
         "80/TCP 0.0.0.0:80  pid 7 nginx: container web (image busybox, id 3f2a9c1b7d4e) holds "
         "the port"},
    };
    for (const Case& c : cases) {
        OwnerOutcome owner{7, "nginx", "TCP", "0.0.0.0:80", c.result, c.why, {}, {}};
        owner.managed = c.managed;
        // The manager's own words land between "its manager did not stop it:" and the advice on
        // stopping it by hand. The other rows leave the text empty, so a stray reason in their
        // lines would show.
        if (c.why == Why::Manager) {
            owner.toolError = "Access is denied.";
        }
        std::string json = jsonReport({{80, c.result == Result::Ended, {owner}}});
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
        EXPECT_EQ(textReport({{80, false, {owner}}}, false)[0].text, c.text);
        // The Chinese line is checked only for the manager's name, which must appear in it
        // untranslated.
        EXPECT_NE(textReport({{80, false, {owner}}}, true)[0].text.find(c.managed.name),
                  std::string::npos);
    }
}

// What the system knows of a manager's failure is worded in the report's
// language; the manager's own words follow as they are.
TEST(Report, AManagersFailureIsWordedInTheReportsLanguage) {
    struct Case {
        ManagerFact fact;
        std::string detail;
        std::string en;
        std::string zh;
    };
    // Each row gives the fact, the manager's own words and the result in both languages. Without a
    // fact the words pass through unchanged; ServiceManager puts its name before them.
    // NoEngineOfItsUser comes twice because it adds parentheses only when there is something to
    // put in them, full-width ones in Chinese. The container's name, passed to every row, shows up
    // only in NoEngineRunsIt.
    for (const Case& c : std::vector<Case>{
             {ManagerFact::None, "Access is denied.", "Access is denied.", "Access is denied."},
             {ManagerFact::NoAnswerInTime, "", "the service control manager did not answer in time",
              "服务控制管理器未及时应答"},
             {ManagerFact::ServiceManager, "The RPC server is unavailable.",
              "the service control manager: The RPC server is unavailable.",
              "服务控制管理器：The RPC server is unavailable."},
             {ManagerFact::NotTakenInTime, "",
              "the service control manager did not take the request in time",
              "服务控制管理器未及时接受停止请求"},
             {ManagerFact::StillStopping, "", "still stopping when the wait was over",
              "等待结束时仍在停止中"},
             {ManagerFact::NoEngineRunsIt, "",
              "no engine that answered runs container 06b5406fdf02",
              "应答的容器引擎都没有运行容器 06b5406fdf02"},
             {ManagerFact::OnlyItsUserTurnsItOff, "",
              "ControlCenter keeps ports 5000 and 7000 for it, and only its user may turn it off",
              "ControlCenter 为它保留端口 5000 和 7000，只有其用户能将它关闭"},
             {ManagerFact::NoEngineOfItsUser, "",
              "it publishes a container's port, and no engine of its user answers",
              "它发布了某个容器的端口，而其用户的容器引擎都没有应答"},
             {ManagerFact::NoEngineOfItsUser, "/Users/ann/.docker/run/docker.sock: refused",
              "it publishes a container's port, and no engine of its user answers "
              "(/Users/ann/.docker/run/docker.sock: refused)",
              "它发布了某个容器的端口，而其用户的容器引擎都没有应答（/Users/ann/.docker/run/"
              "docker.sock: refused）"},
             {ManagerFact::NotItsUsersEngine, "/run/user/1000/docker.sock",
              "/run/user/1000/docker.sock is not the engine of the container's user",
              "/run/user/1000/docker.sock 不是该容器所属用户的引擎"},
         }) {
        SCOPED_TRACE(c.en);
        EXPECT_EQ(managerWords(c.fact, c.detail, "06b5406fdf02", false), c.en);
        EXPECT_EQ(managerWords(c.fact, c.detail, "06b5406fdf02", true), c.zh);
    }
    // Through the whole report: the JSON keeps its English words, the
    // Chinese line has none of them.
    OwnerOutcome owner{7, "nginx", "TCP", "0.0.0.0:80", Result::Failed, Why::Manager, {}, {}};
    // A container whose name is the same as its id. The name must reach both the reason and the
    // "docker stop" command after it.
    owner.managed =
        Managed{Managed::Kind::Container,       "06b5406fdf02", "", "06b5406fdf02", "", "",
                {Managed::ByHand::Tool::Docker}};
    // The fact alone is set and toolError stays empty, so the reason has to be worded from the
    // fact at the time of reporting. That is what lets the same outcome give English in the JSON
    // and Chinese in the text.
    owner.managerFact = ManagerFact::NoEngineRunsIt;
    std::string json = jsonReport({{80, false, {owner}}});
    EXPECT_NE(json.find("its manager did not stop it: no engine that answered runs container "
                        "06b5406fdf02; stop it by hand: docker stop 06b5406fdf02"),
              std::string::npos)
        << json;
    std::string zh = textReport({{80, false, {owner}}}, true)[0].text;
    EXPECT_NE(zh.find("应答的容器引擎都没有运行容器 06b5406fdf02"), std::string::npos) << zh;
    EXPECT_EQ(zh.find("engine"), std::string::npos) << zh;
}

TEST(Text, AListShowsWhatCannotBeSeenWithItsReasonAndNoVerdict) {
    OwnerOutcome outside{std::nullopt,   std::nullopt, "UDP", "0.0.0.0:4789",
                         Result::Listed, Why::Outside, {},    {}};
    OwnerOutcome listed{50, "node", "TCP", "0.0.0.0:4789", Result::Listed, Why::None, {}, {}};
    for (bool chinese : {false, true}) {
        // The fourth field of PortOutcome is false here, which marks a plain listing where nobody
        // tried to free the port. The last line then says "in use", not "still in use", and is no
        // problem. Left at its default, as in the tests above, a held port counts as a failure.
        auto lines = textReport({{4789, false, {outside, listed}, false}}, chinese);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].text,
                  chinese
                      ? "4789/UDP 0.0.0.0:4789  进程不可见（占用者不在 freeport 的视野内：另一个 "
                        "PID 命名空间（容器）中的进程、内核，或正在传递中的描述符）"
                      : "4789/UDP 0.0.0.0:4789  owner not visible (held outside freeport's "
                        "view: by a process of another PID namespace (a container), by the "
                        "kernel, or by a descriptor in flight)");
        EXPECT_EQ(lines[1].text, chinese ? "4789/TCP 0.0.0.0:4789  进程 50 node：占用中"
                                         : "4789/TCP 0.0.0.0:4789  pid 50 node: holds the port");
        EXPECT_EQ(lines[2].text, chinese ? "4789：被占用" : "4789: in use");
        for (const TextLine& line : lines) {
            EXPECT_FALSE(line.problem) << line.text;
        }
    }
}

}  // namespace
}  // namespace freeport

namespace freeport {
namespace {

// A process's name is any bytes its file name holds: the report must stay
// valid UTF-8 and on one line, whatever they are.
TEST(Text, HostileNamesStayPrintableAndValid) {
    // After the newline and the escape byte come four invalid sequences: a byte UTF-8 never uses,
    // an overlong slash (C0 AF), a surrogate (ED A0 80) and a code point past U+10FFFF (F4 90 80
    // 80). Each bad byte becomes one U+FFFD, so 1 + 2 + 3 + 4 gives the ten after "[2J". The
    // Chinese character after them must survive, which shows that decoding picks up again at once.
    OwnerOutcome owner{7,
                       std::string("evil\n\x1b[2J\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80名"),
                       "TCP",
                       "0.0.0.0:80",
                       Result::Ended,
                       Why::None,
                       {},
                       {}};
    auto lines = textReport({{80, true, {owner}}}, false);
    EXPECT_EQ(lines[0].text,
              "80/TCP 0.0.0.0:80  pid 7 evil\uFFFD\uFFFD[2J\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"
              "\uFFFD\uFFFD\uFFFD\uFFFD名: ended");
    std::string json = jsonReport({{80, true, {owner}}});
    // JSON can escape the newline and the escape byte, so these are kept, unlike in the text.
    // Bytes that are not UTF-8 have no such form and are replaced in both.
    EXPECT_NE(json.find("\"name\":\"evil\\n\\u001b[2J\uFFFD"), std::string::npos) << json;
    EXPECT_EQ(json.find('\xff'), std::string::npos);
}

// A right-to-left override in a name would turn "evil: ended" around on the
// screen, and a line separator would start a line of its own.
TEST(Text, BidirectionalControlsInANameAreReplaced) {
    for (std::string_view control :
         {"\u202E", "\u202A", "\u202B", "\u202C", "\u202D", "\u2066", "\u2067", "\u2068", "\u2069",
          "\u200E", "\u200F", "\u061C", "\u2028", "\u2029"}) {
        OwnerOutcome owner{
            7, "a" + std::string(control) + "b", "TCP", "0.0.0.0:80", Result::Ended, Why::None, {},
            {}};
        auto lines = textReport({{80, true, {owner}}}, false);
        EXPECT_EQ(lines[0].text, "80/TCP 0.0.0.0:80  pid 7 a\uFFFDb: ended") << lines[0].text;
    }
    // Neighbours of those ranges are ordinary characters.
    for (std::string_view kept : {"\u2027", "\u202F", "\u2065", "\u206A", "\u200D"}) {
        OwnerOutcome owner{
            7, "a" + std::string(kept) + "b", "TCP", "0.0.0.0:80", Result::Ended, Why::None, {},
            {}};
        auto lines = textReport({{80, true, {owner}}}, false);
        EXPECT_NE(lines[0].text.find("a" + std::string(kept) + "b"), std::string::npos);
    }
}

// Every option of the table, with the limits the parser enforces and no
// placeholder left over, in both languages.
TEST(Help, ShowsEveryOptionAndTheRealLimits) {
    for (bool chinese : {false, true}) {
        std::string help = helpText(chinese);
        for (const Option& option : kOptions) {
            EXPECT_NE(help.find(option.longName), std::string::npos) << option.longName;
            // Not every option has a short form. Where there is one, it must stand directly before
            // the long name, as in "-t, --tree".
            if (!option.shortName.empty()) {
                EXPECT_NE(
                    help.find(std::string(option.shortName) + ", " + std::string(option.longName)),
                    std::string::npos)
                    << option.shortName;
            }
        }
        // An opening brace in the output means that a placeholder of the help text was not filled
        // in.
        EXPECT_EQ(help.find('{'), std::string::npos) << help;
        EXPECT_NE(help.find(std::to_string(kMaxPorts)), std::string::npos);
        EXPECT_NE(help.find("3600"), std::string::npos);
        // The table is indexed by the option's id, so the entries of kOptions must stand in the
        // order of the OptionId values.
        EXPECT_NE(optionHelp(kOptions[static_cast<int>(OptionId::Wait)], chinese).find("5"),
                  std::string::npos);
    }
    std::string english = helpText(false);
    // Walks the text line by line and relies on it ending in a newline: without one, find returns
    // npos and the length check fails. Lengths are in bytes, which equal columns only for ASCII,
    // so the Chinese help is left out.
    for (std::size_t start = 0, end; start < english.size(); start = end + 1) {
        end = english.find('\n', start);
        EXPECT_LE(end - start, 80u) << english.substr(start, end - start);
    }
}

// The message has to tell the user the limit that was passed, not just that the value is bad. One
// error is checked in each language: 3600 for seconds and 1024 for the number of ports.
TEST(Usage, MessagesNameTheLimits) {
    EXPECT_NE(usageMessage({UsageError::Kind::BadSeconds, "x"}, false).find("3600"),
              std::string::npos);
    EXPECT_NE(usageMessage({UsageError::Kind::TooManyPorts, "x"}, true).find("1024"),
              std::string::npos);
}

}  // namespace
}  // namespace freeport

namespace freeport {
namespace {

// A shared service host is refused with every service it hosts named, and
// how to stop the one that holds the port.
TEST(Text, ASharedServiceHostNamesItsServicesAndTheWayToStopOne) {
    // The hosted services travel in the error text as one ready list, each with its display name
    // in parentheses. The report places that list inside its own sentence, before the advice. No
    // manager is set on the owner, so the JSON's service stays null.
    OwnerOutcome owner{7,
                       "svchost.exe",
                       "TCP",
                       "0.0.0.0:135",
                       Result::Refused,
                       OwnerOutcome::Why::SharedHost,
                       "RpcSs (Remote Procedure Call (RPC)), "
                       "RpcEptMapper (RPC Endpoint Mapper)",
                       {}};
    std::vector<PortOutcome> ports{{135, false, {owner}}};
    EXPECT_EQ(textReport(ports, false)[0].text,
              "135/TCP 0.0.0.0:135  pid 7 svchost.exe: refused (it hosts several services, and "
              "ending it would take them all down: RpcSs (Remote Procedure Call (RPC)), "
              "RpcEptMapper (RPC Endpoint Mapper); stop the one that holds the port from an "
              "administrator's console: sc stop NAME)");
    std::string zh = textReport(ports, true)[0].text;
    EXPECT_NE(zh.find("RpcEptMapper"), std::string::npos) << zh;
    EXPECT_NE(zh.find("sc stop"), std::string::npos) << zh;
    EXPECT_NE(jsonReport(ports).find("\"service\":null"), std::string::npos);
}

}  // namespace
}  // namespace freeport

namespace freeport {
namespace {

// What the rules name as holders is words only here: every reason of a
// Chinese report is Chinese, the processes in it named in its own way.
TEST(Text, NamedProcessesAreWordedInTheReportsLanguage) {
    using Why = OwnerOutcome::Why;
    struct Case {
        Why why;
        Result result;
        const char* en;
        const char* zh;
    };
    // The result chooses the opening word and the reason what stands in parentheses. ChildrenHold
    // and CreatorExited both list the possible holders, but only the first suggests --tree, since
    // there the process was ended and its children were left.
    for (const Case& c : {
             Case{Why::ChildrenHold, Result::Ended,
                  "ended (but the socket lives on in a process it started; it may be: worker "
                  "(41), worker (42); --tree (-t) ends them too)",
                  "已结束（但套接字仍由它启动的进程持有；可能是：worker（进程 41）、worker（进程 "
                  "42）；--tree（-t）会一并结束它们）"},
             Case{Why::CreatorExited, Result::Failed,
                  "failed (listed, but it has exited: the socket lives on in a process it "
                  "started; it may be: worker (41), worker (42))",
                  "结束失败（列出的进程已退出：套接字仍由它启动的进程持有；可能是：worker（进程 "
                  "41）、worker（进程 42））"},
             Case{Why::CannotOpen, Result::Failed, "failed (the process cannot be opened)",
                  "结束失败（无法打开该进程）"},
         }) {
        OwnerOutcome owner{40, "server", "TCP", "0.0.0.0:8080", c.result, c.why, {}, {}};
        // Set for all three rows, although CannotOpen must not mention them. The names are stored
        // as plain PID and name pairs, so each language can write them its own way: "worker (41)"
        // or "worker（进程 41）".
        owner.mayHold = {{41, "worker"}, {42, "worker"}};
        std::vector<PortOutcome> ports{{8080, false, {owner}}};
        EXPECT_EQ(textReport(ports, false)[0].text,
                  std::string("8080/TCP 0.0.0.0:8080  pid 40 server: ") + c.en);
        EXPECT_EQ(textReport(ports, true)[0].text,
                  std::string("8080/TCP 0.0.0.0:8080  进程 40 server：") + c.zh);
    }
}

// Where no engine named the container behind a holder, the report says how
// to find and stop it by hand, wholly in the report's language.
TEST(Text, HowToStopAContainerByHandIsWordedInTheReportsLanguage) {
    using Why = OwnerOutcome::Why;
    using Engines = OwnerOutcome::ByHand::Engines;
    struct Case {
        Why why;
        OwnerOutcome::ByHand hand;
        const char* engines;  // their words, where they failed
        const char* en;
        const char* zh;
    };
    // The rows vary the engine's answer and the tool. A refusal adds who may run the command: root
    // or the docker group for Docker, the user running the container for Podman. An absent engine
    // says how to start one, and a failed one puts its own words first. Docker can filter by port,
    // while for Podman the advice is to read the PORTS column, so 8080 does not appear there.
    for (const Case& c : {
             Case{Why::Forwarder,
                  {Engines::Refused, false, false, 8080},
                  "",
                  "the container engine refused us: docker ps --filter publish=8080, then docker "
                  "stop NAME as a user who may (root or the docker group)",
                  "容器引擎拒绝了我们：请以有权使用它的用户（root 或 docker 组成员）执行 docker "
                  "ps --filter publish=8080，再 docker stop 名称"},
             Case{Why::Forwarder,
                  {Engines::Absent, true, false, 8080},
                  "",
                  "no Podman engine answers (podman system service starts one): podman ps (its "
                  "PORTS column), then podman stop NAME",
                  "没有 Podman 引擎应答（podman system service 可启动一个）：podman ps（看 PORTS "
                  "一列），再 podman stop 名称"},
             Case{Why::Forwarder,
                  {Engines::Failed, false, false, 8080},
                  "ECONNRESET",
                  "ECONNRESET; docker ps --filter publish=8080, then docker stop NAME",
                  "ECONNRESET；docker ps --filter publish=8080，再 docker stop 名称"},
             Case{Why::Hidden,
                  {Engines::Refused, true, true, 8080},
                  "",
                  "if a container publishes it, the container engine refused us: podman ps (its "
                  "PORTS column), then podman stop NAME as the user who runs it",
                  "若有容器发布该端口，容器引擎拒绝了我们：请以运行该容器的用户执行 podman "
                  "ps（看 PORTS 一列），再 podman stop 名称"},
         }) {
        OwnerOutcome owner{40,    "proxy",   "TCP", "0.0.0.0:8080", Result::Failed,
                           c.why, c.engines, {}};
        owner.byHand = c.hand;
        std::vector<PortOutcome> ports{{8080, false, {owner}}};
        std::string en = textReport(ports, false)[0].text;
        std::string zh = textReport(ports, true)[0].text;
        // Only the end of the line is compared, from the last separator to the closing
        // parenthesis. The reason before it differs between Forwarder and Hidden and is not what
        // this test is about.
        EXPECT_TRUE(en.ends_with(std::string("; ") + c.en + ")")) << en;
        EXPECT_TRUE(zh.ends_with(std::string("；") + c.zh + "）")) << zh;
        // Nothing of the English sentence is left in the Chinese one.
        for (const char* english : {"then", "refused", "answers", "publishes", "user"}) {
            EXPECT_EQ(zh.find(english), std::string::npos) << zh;
        }
    }
}

// A failed look is worded from what failed, the report's language around
// the system's own words.
TEST(Text, AFailedLookIsWordedInTheReportsLanguage) {
    using What = ListingFailure::What;
    struct Case {
        ListingFailure failure;
        const char* en;
        const char* zh;
    };
    // What the number means depends on the kind of failure: an error code, the seconds waited, or
    // an exit status. Where the system's text is given, the report shows that and not the code, so
    // 13 and 24 do not appear in the expected words. Without a text the number itself is shown.
    for (const Case& c : {
             Case{{What::SocketTables, 13, "Permission denied"},
                  "cannot read the socket tables: Permission denied",
                  "无法读取套接字表：Permission denied"},
             Case{{What::Holders, 24, "Too many open files"},
                  "cannot read the processes' descriptors: Too many open files",
                  "无法读取各进程的描述符：Too many open files"},
             Case{{What::ToolTimedOut, 30},
                  "the listing tool did not end within 30 s",
                  "列表工具未在 30 秒内结束"},
             Case{{What::ToolExited, 1},
                  "the listing tool exited with status 1",
                  "列表工具以状态 1 退出"},
             Case{{What::System, 5}, "operating-system error 5", "操作系统错误 5"},
         }) {
        EXPECT_EQ(listingFailedMessage(c.failure, false),
                  std::string("freeport: the connection listing failed: ") + c.en);
        EXPECT_EQ(listingFailedMessage(c.failure, true),
                  std::string("freeport：连接列表工具运行失败：") + c.zh);
        // An owner whose fate the failed look left unknown says the same.
        OwnerOutcome owner{
            50, "server", "TCP", "0.0.0.0:8080", Result::Failed, OwnerOutcome::Why::ListingFailed,
            {}, {}};
        // The owner keeps the failure as data, not as a finished sentence. Its line can therefore
        // end in the same words as the message above, in whichever language is asked for.
        owner.lookFailure = c.failure;
        std::string zh = textReport({{8080, false, {owner}}}, true)[0].text;
        EXPECT_TRUE(zh.ends_with(std::string("：") + c.zh + "）")) << zh;
    }
}

}  // namespace
}  // namespace freeport
