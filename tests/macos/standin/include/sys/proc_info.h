#pragma once

// The stand-in's structures of libproc's answers: only the fields freeport's
// macOS layer reads, under Apple's documented names, so that the same code
// compiles against both. Not Apple's header: the layout is this build's own.

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

inline constexpr uint32_t PROC_ALL_PIDS = 1;

inline constexpr int PROC_PIDLISTFDS = 1;
inline constexpr int PROC_PIDTBSDINFO = 3;
inline constexpr int PROC_PIDVNODEPATHINFO = 9;
inline constexpr int PROC_PIDFDSOCKETINFO = 3;
inline constexpr int PROC_PIDPATHINFO_MAXSIZE = 4 * 1024;

inline constexpr uint32_t PROX_FDTYPE_VNODE = 1;
inline constexpr uint32_t PROX_FDTYPE_SOCKET = 2;

inline constexpr int SOCKINFO_IN = 1;
inline constexpr int SOCKINFO_TCP = 2;

inline constexpr uint8_t INI_IPV4 = 0x1;
inline constexpr uint8_t INI_IPV6 = 0x2;

// TCP states, in Apple's numbering.
inline constexpr int TSI_S_CLOSED = 0;
inline constexpr int TSI_S_LISTEN = 1;
inline constexpr int TSI_S_SYN_SENT = 2;
inline constexpr int TSI_S_SYN_RECEIVED = 3;
inline constexpr int TSI_S_ESTABLISHED = 4;
inline constexpr int TSI_S__CLOSE_WAIT = 5;
inline constexpr int TSI_S_FIN_WAIT_1 = 6;
inline constexpr int TSI_S_CLOSING = 7;
inline constexpr int TSI_S_LAST_ACK = 8;
inline constexpr int TSI_S_FIN_WAIT_2 = 9;
inline constexpr int TSI_S_TIME_WAIT = 10;

struct proc_bsdinfo {
    uint32_t pbi_flags;
    uint32_t pbi_status;  // 5: a zombie
    uint32_t pbi_pid;
    uint32_t pbi_ppid;
    uid_t pbi_uid;   // effective
    uid_t pbi_ruid;  // real
    char pbi_comm[16];
    char pbi_name[32];
    uint64_t pbi_start_tvsec;
    uint64_t pbi_start_tvusec;
};

struct proc_fdinfo {
    int32_t proc_fd;
    uint32_t proc_fdtype;
};

struct in4in6_addr {
    uint32_t i46a_pad32[3];
    struct in_addr i46a_addr4;
};

struct in_sockinfo {
    int insi_fport;  // in network order
    int insi_lport;  // in network order
    uint8_t insi_vflag;
    union {
        struct in4in6_addr ina_46;
        struct in6_addr ina_6;
    } insi_faddr;
    union {
        struct in4in6_addr ina_46;
        struct in6_addr ina_6;
    } insi_laddr;
};

struct tcp_sockinfo {
    struct in_sockinfo tcpsi_ini;
    int tcpsi_state;
};

struct vinfo_stat {
    uid_t vst_uid;
};

struct socket_info {
    struct vinfo_stat soi_stat;
    uint64_t soi_so;  // the kernel's handle of the socket, the same in every holder
    int soi_protocol;
    int soi_family;
    int soi_kind;
    union {
        struct in_sockinfo pri_in;
        struct tcp_sockinfo pri_tcp;
    } soi_proto;
};

// A folder's path, as the kernel names it (Linux's longest here).
struct vnode_info_path {
    char vip_path[4096];
};

// A process's working folder and its root.
struct proc_vnodepathinfo {
    struct vnode_info_path pvi_cdir;
    struct vnode_info_path pvi_rdir;
};

struct socket_fdinfo {
    struct socket_info psi;
};
