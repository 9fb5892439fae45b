#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace freeport {

// The command line's options: the parser, the help and the shell completions
// are all made from this one table.
enum class OptionId {
    DryRun,
    List,
    Tcp,
    Udp,
    Tree,
    Graceful,
    Wait,
    Signal,
    Only,
    Within,
    User,
    EndWithParent,
    Json,
    Quiet,
    Help,
    Version
};

struct Option {
    OptionId id;
    std::string_view shortName;  // empty where there is none
    std::string_view longName;
    bool takesSeconds;
    // In the help, {wait} stands for the default wait, {max} for kMaxSeconds
    // and {ports} for kMaxPorts; a line break continues the text below.
    std::string_view en;
    std::string_view zh;
    // What Windows users type for it, in any case: /? and /h.
    std::array<std::string_view, 2> windowsNames{};
    // The name of a text value it takes, in the help; empty where it takes none.
    std::string_view value{};
    std::string_view valueZh{};
};

inline constexpr Option kOptions[] = {
    {OptionId::DryRun, "-n", "--dry-run", false, "show the owners, end nothing",
     "只列出占用者，不结束任何进程"},
    {OptionId::List, "", "--list", false,
     "list every port held now and its owners\n(also -n without a port)",
     "列出当前所有被占用的端口及其占用者\n（不带端口的 -n 也是如此）"},
    {OptionId::Tcp, "", "--tcp", false, "TCP only", "只看 TCP"},
    {OptionId::Udp, "", "--udp", false, "UDP only", "只看 UDP"},
    {OptionId::Tree, "-t", "--tree", false, "end each owner with its child processes",
     "连同子进程一起结束"},
    {OptionId::Graceful, "-g", "--graceful", true,
     "ask first; force those still running after SECONDS", "先请求退出，秒数过后仍在的再强制结束"},
    {OptionId::Wait, "-w", "--wait", true,
     "wait at most this long for the ports to be free\n(default {wait}; 0: do not wait)",
     "等待端口空闲的最长时间（默认 {wait}；0 表示不等待）"},
    {OptionId::Signal,
     "",
     "--signal",
     false,
     "with --graceful, ask by this signal on Linux: TERM\n(the default), INT, HUP, QUIT, USR1, "
     "USR2 or its number",
     "与 --graceful 一起使用：在 Linux "
     "上以此信号请求退出：\nTERM（默认）、INT、HUP、QUIT、USR1、USR2 或其编号",
     {},
     "SIGNAL",
     "信号"},
    {OptionId::Only,
     "",
     "--only",
     false,
     "end only holders whose program matches PATTERN (* and ?;\nwith a space or a /: the command "
     "line; a container,\nunit or service by its name too); repeatable",
     "只结束程序名匹配该模式的占用者（* 与 ?；含空格或 "
     "/\n时匹配命令行；容器、单元或服务也按其名称）；可重复",
     {},
     "PATTERN",
     "模式"},
    {OptionId::Within,
     "",
     "--within",
     false,
     "end only holders that work in DIR or below it",
     "只结束工作目录在该目录之内的占用者",
     {},
     "DIR",
     "目录"},
    {OptionId::User,
     "",
     "--user",
     false,
     "end only USER's holders (a name or a uid; Windows: an\naccount or a SID); each guard also "
     "narrows -n and --list",
     "只结束属于该用户的占用者（用户名或 uid；Windows：\n账户名或 SID）；每个限定条件也同样筛选 -n "
     "与 --list",
     {},
     "USER",
     "用户"},
    {OptionId::EndWithParent, "", "--end-with-parent", false,
     "stop as if interrupted when the process that started\nfreeport ends (the npm package's API "
     "passes it)",
     "启动 freeport 的进程结束时，如同被中断一样停下\n（npm 包的 API 会传入此选项）"},
    {OptionId::Json, "", "--json", false, "one JSON document on standard output",
     "在标准输出上输出一个 JSON 文档"},
    {OptionId::Quiet, "-q", "--quiet", false,
     "no text report on standard output (problems still go\nto standard error)",
     "标准输出上不输出文字报告（问题仍写到标准错误）"},
    {OptionId::Help, "-h", "--help", false, "show this help", "显示本帮助", {"/?", "/h"}},
    {OptionId::Version, "-V", "--version", false, "show the version", "显示版本"},
};

// In the order of OptionId, so that an option is also kOptions[id].
static_assert([] {
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
        if (static_cast<std::size_t>(kOptions[i].id) != i) {
            return false;
        }
    }
    return std::size(kOptions) == static_cast<std::size_t>(OptionId::Version) + 1;
}());

// How the platform's users write options: Windows users also expect /?.
enum class ArgumentStyle { Posix, Windows };

// This platform's, beside its System.
extern const ArgumentStyle kArgumentStyle;

}  // namespace freeport
