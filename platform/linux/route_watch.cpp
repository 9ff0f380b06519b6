/*
 * Listens on a non-blocking netlink socket for IPv4 and IPv6 route notifications and runs the
 * stored callback when one of them matters. The constructor opens and binds the socket, the
 * caller's event loop waits on descriptor(), and readPending() then drains the queue, passing each
 * datagram to routeMessagesCount(). That parser walks the messages and their attributes and leaves
 * the final decision to routeChangeCounts().
 */
#include "platform/route_watch.h"

#include "platform/common/os_error.h"
#include "platform/common/route_change.h"
#include "platform/linux/route_messages.h"

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvel::platform {

namespace {

// The result is empty when the index is not positive or no interface has it any more, as can
// happen when the route went together with its interface.
std::string nameOfInterface(int index) {
    char name[IF_NAMESIZE + 1] = {};
    if (index <= 0 || !::if_indextoname(static_cast<unsigned>(index), name)) {
        return {};
    }
    return name;
}

} // namespace

bool routeMessagesCount(const void *data, std::size_t length,
                        const std::function<std::string(int index)> &interfaceName) {
    // Signed on purpose: NLMSG_NEXT subtracts the aligned message length, which can take the count
    // below zero, and NLMSG_OK then ends the loop.
    int remaining = static_cast<int>(length);
    for (auto *header = static_cast<const nlmsghdr *>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != RTM_NEWROUTE && header->nlmsg_type != RTM_DELROUTE) {
            continue;
        }
        // The payload may be read as an rtmsg only from 16 + 12 = 28 bytes on, header included.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            continue;
        }
        const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(header));
        // rtm_table has eight bits, so a table id above 255 fits only in the RTA_TABLE attribute,
        // which replaces this value when present.
        unsigned table = route->rtm_table;
        int outputInterface = 0;
        int attributesLength = static_cast<int>(RTM_PAYLOAD(header));
        for (auto *attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
             attribute = RTA_NEXT(attribute, attributesLength)) {
            if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
                table = *static_cast<const __u32 *>(RTA_DATA(attribute));
            } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
                outputInterface = *static_cast<const int *>(RTA_DATA(attribute));
            }
        }
        // The tunnel's own routes live in tables of their own; the machine's way out is main.
        if (table != RT_TABLE_MAIN) {
            continue;
        }
        // A route without RTA_OIF, such as a multipath one, leaves the index at 0 and is judged
        // with an empty name.
        const std::string name = outputInterface ? interfaceName(outputInterface) : std::string();
        if (routeChangeCounts(route->rtm_dst_len, name)) {
            return true;
        }
    }
    return false;
}

struct RouteWatch::State {
    std::function<void()> changed;
    int socket = -1;
};

RouteWatch::RouteWatch(std::function<void()> changed) : m_state(std::make_unique<State>()) {
    m_state->changed = std::move(changed);
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        throw OsError(errno, "cannot open a netlink route socket");
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here;
        // errno is saved first because close() may change it.
        const int code = errno;
        ::close(fd);
        throw OsError(code, "cannot listen for route changes");
    }
    m_state->socket = fd;
}

RouteWatch::~RouteWatch() {
    if (m_state->socket >= 0) {
        ::close(m_state->socket);
    }
}

int RouteWatch::descriptor() const noexcept {
    return m_state->socket;
}

void RouteWatch::readPending() noexcept {
    // Aligned because the parser reads the message headers in place.
    alignas(nlmsghdr) char buffer[16384];
    bool counts = false;
    for (;;) {
        const ssize_t n = ::recv(m_state->socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Notifications were dropped while the queue was full: any of them may have counted.
            if (errno == ENOBUFS) {
                counts = true;
                continue;
            }
            break; // EAGAIN: all read
        }
        if (n == 0) {
            break;
        }
        try {
            // The parser stands left of `||`, and an earlier hit is kept even if this datagram
            // holds nothing that counts.
            counts =
                routeMessagesCount(buffer, static_cast<std::size_t>(n), nameOfInterface) || counts;
        } catch (...) {
            // A datagram that could not be judged is treated as a change.
            counts = true;
        }
    }
    // Called after the queue is drained, so several datagrams that count lead to one call. An
    // exception from the callback must stop here, since leaving a noexcept function would end the
    // program.
    if (counts && m_state->changed) {
        try {
            m_state->changed();
        } catch (...) {
        }
    }
}

} // namespace orvel::platform
