/* Tests of the local IPC transport: key-derived queues and UDP ports, sends and
 * receives over both, and lock-file probes. */
#include "support/genipc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/sysv_queues.h"
#include "tests/support/test_files.h"

namespace {

/* A private directory's inode gives each test its own key. */
using test_files::TempDir;

// ftok uses only the low eight bits of the project number, here 0x51, and mixes them with the
// inode and device of the path. With glibc they become the top byte of the key, so keys made here
// are positive and differ only through the directory.
const int PROJECT = 0x4B535451;

// Builds the buffer layout that the sends and receives expect: four bytes of type in host byte
// order, then the payload. The sizes passed to genipc_send and genipc_receive leave out those four
// bytes, so message(2, 10, 9) is 14 bytes long but is sent with size 10. The payload starts at the
// seed and rises by 7 per byte modulo 256, so messages with different seeds differ in every
// payload byte.
std::vector<unsigned char> message(int32_t type, size_t payload, unsigned char seed)
{
    std::vector<unsigned char> m(payload + 4);
    memcpy(m.data(), &type, 4);
    for (size_t i = 0; i < payload; i++)
        m[4 + i] = static_cast<unsigned char>(seed + i * 7);
    return m;
}

/* Restores both transports and removes the queues of the keys it was given. */
class GenipcTest : public ::testing::Test {
protected:
    // The transport switches belong to the process, not to a handle, so one left off would change
    // what later tests open. System V queues outlive the process and need explicit removal. msgget
    // without IPC_CREAT only looks a queue up, so keys whose queue is already gone give -1 and are
    // passed over.
    void TearDown() override
    {
        genipc_set_transport(GENIPC_QUEUE, 1);
        genipc_set_transport(GENIPC_UDP, 1);
        for (key_t key : keys_) {
            int id = msgget(key, 0);
            if (id != -1)
                msgctl(id, IPC_RMID, nullptr);
        }
    }

    /* Opens the creating side of one transport in a fresh directory, moving to another
     * directory when the key's queue or port is taken by someone else. */
    genipc_handle *open_creator(int kind, std::unique_ptr<TempDir> *dir)
    {
        // Only the wanted transport stays on, so the open cannot succeed with the other kind.
        genipc_set_transport(GENIPC_QUEUE, kind == GENIPC_QUEUE);
        genipc_set_transport(GENIPC_UDP, kind == GENIPC_UDP);
        genipc_handle *h = nullptr;
        for (int attempt = 0; attempt < 20 && h == nullptr; attempt++) {
            // The new directory is constructed before reset destroys the old one. The two
            // therefore exist together and cannot have the same inode, which would lead to the
            // same key again.
            dir->reset(new TempDir);
            key_t key = ftok((*dir)->path().c_str(), PROJECT);
            keys_.push_back(key);
            if (genipc_open(&h, (*dir)->path().c_str(), PROJECT, 0600, 1) != 0) {
                EXPECT_TRUE(errno == EEXIST || errno == EADDRINUSE) << strerror(errno);
                // Another key only helps against a collision. Any other error ends the retries at
                // once and leaves h null for the check below.
                if (errno != EEXIST && errno != EADDRINUSE)
                    break;
                if (errno == EEXIST)
                    keys_.pop_back(); /* not ours to remove */
            }
        }
        // Both switches are on again when this returns. A test that needs a single transport
        // afterwards has to switch the other one off itself.
        genipc_set_transport(GENIPC_QUEUE, 1);
        genipc_set_transport(GENIPC_UDP, 1);
        // ASSERT_NE needs a function returning void, so a failure is only recorded here. Callers
        // must test the returned handle before using it.
        EXPECT_NE(h, nullptr);
        return h;
    }

    // Keys tried by open_creator, read by TearDown. A queue that a test creates again under the
    // same key is covered too.
    std::vector<key_t> keys_;
};

TEST(GenipcPort, FollowsTheTwelveBitGroupsOfTheKey)
{
    // The port is 49152 plus the sum of the key's three groups: bits 0-11, 12-23 and 24-30. For
    // 0x47031234 these are 0x234 = 564, 0x031 = 49 and 0x47 = 71, together 684, which gives 49836.
    // Negative keys give the bare base. The largest sum is 4095 + 4095 + 127 = 8317, so the port
    // never passes 57469 and stays within 16 bits.
    const struct {
        int32_t key;
        int port;
    } cases[] = {
        {0x47031234, 49836},
        {0, 49152},
        {-1, 49152},
        {int32_t(0x80001234u), 49152},
        {0x00000fff, 49152 + 0xfff},
        {0x00001000, 49153},
        {0x7fffffff, 49152 + 0xfff + 0xfff + 0x7f},
        {0x51021003, 49152 + 0x003 + 0x021 + 0x051},
    };
    for (const auto &c : cases)
        EXPECT_EQ(genipc_port_for_key(c.key), c.port) << std::hex << c.key;
}

TEST_F(GenipcTest, OpenRefusesBadArguments)
{
    TempDir dir;
    // The handle must start out null, and each refused open has to leave it that way.
    genipc_handle *h = nullptr;
    EXPECT_EQ(genipc_open(nullptr, dir.path().c_str(), PROJECT, 0600, 0), -1);
    EXPECT_EQ(genipc_open(&h, nullptr, PROJECT, 0600, 0), -1);
    EXPECT_EQ(genipc_open(&h, "", PROJECT, 0600, 0), -1);
    EXPECT_EQ(h, nullptr);
    // ftok needs an existing path, so there is no key to derive a queue or port from.
    std::string missing = dir.path() + "/missing";
    EXPECT_EQ(genipc_open(&h, missing.c_str(), PROJECT, 0600, 0), -1);
    EXPECT_EQ(h, nullptr);

    // A handle pointer that is already set is refused, which keeps an open from overwriting a live
    // handle. The address is only a non-null marker and does not point to a handle, so the open
    // must turn it down without looking into it.
    genipc_handle *other = reinterpret_cast<genipc_handle *>(&dir);
    genipc_handle *held = other;
    EXPECT_EQ(genipc_open(&held, dir.path().c_str(), PROJECT, 0600, 0), -1);
    EXPECT_EQ(held, other);
}

TEST_F(GenipcTest, NonCreatingOpenWithoutQueueUsesAnEphemeralUdpPort)
{
    TempDir dir;
    genipc_handle *h = nullptr;
    // A fresh directory's key normally has no queue, and a non-creating open does not make one, so
    // it ends up on UDP.
    ASSERT_EQ(genipc_open(&h, dir.path().c_str(), PROJECT, 0600, 0), 0);
    EXPECT_EQ(genipc_kind(h), GENIPC_UDP);
    key_t key = ftok(dir.path().c_str(), PROJECT);
    // genipc_port is the port derived from the key, where the creating side listens.
    // genipc_bound_port is the port this socket itself has, chosen by the system for a
    // non-creating handle.
    EXPECT_EQ(genipc_port(h), genipc_port_for_key(key));
    EXPECT_GT(genipc_bound_port(h), 0);
    EXPECT_NE(genipc_bound_port(h), genipc_port(h));
    // The descriptor is noted before the close, since the handle is gone afterwards and the last
    // check needs the number.
    int fd = genipc_socket(h);
    ASSERT_GE(fd, 0);
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    // Asks the kernel for the address, so the loopback binding and the reported port are checked
    // independently of the handle's own record.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), uint32_t(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(addr.sin_port), genipc_bound_port(h));
    EXPECT_EQ(genipc_queue_id(h), -1);
    EXPECT_EQ(genipc_close(&h, 0), 0);
    EXPECT_EQ(h, nullptr);
    // F_GETFD fails on a descriptor that is not open. Nothing may open a file between the close
    // and this check, or the number could be in use again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is closed";
}

TEST_F(GenipcTest, CreatingOpenBindsTheWellKnownPortFirst)
{
    std::unique_ptr<TempDir> dir;
    genipc_handle *h = open_creator(GENIPC_UDP, &dir);
    ASSERT_NE(h, nullptr);
    key_t key = ftok(dir->path().c_str(), PROJECT);
    EXPECT_EQ(genipc_kind(h), GENIPC_UDP);
    EXPECT_EQ(genipc_port(h), genipc_port_for_key(key));
    EXPECT_EQ(genipc_bound_port(h), genipc_port(h));
    /* A second creator of the same key cannot have the port. */
    genipc_set_transport(GENIPC_QUEUE, 0);
    // The queue transport is off at this point because open_creator turned it back on. Otherwise
    // the second creator could succeed with a queue instead of meeting the occupied port.
    genipc_handle *second = nullptr;
    EXPECT_EQ(genipc_open(&second, dir->path().c_str(), PROJECT, 0600, 1), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(second, nullptr);
    // Asking for removal is harmless on a UDP handle, which has no queue: the close still returns
    // 0.
    EXPECT_EQ(genipc_close(&h, 1), 0);
}

TEST_F(GenipcTest, UdpMessagesTravelAsOneDatagramAndCanBeAnswered)
{
    std::unique_ptr<TempDir> dir;
    genipc_handle *server = open_creator(GENIPC_UDP, &dir);
    ASSERT_NE(server, nullptr);
    // With queues off the client can only open as UDP, like the server.
    genipc_set_transport(GENIPC_QUEUE, 0);
    genipc_handle *client = nullptr;
    ASSERT_EQ(genipc_open(&client, dir->path().c_str(), PROJECT, 0600, 0), 0);
    ASSERT_EQ(genipc_kind(client), GENIPC_UDP);

    std::vector<unsigned char> out = message(1, 3044, 3);
    ASSERT_EQ(genipc_send(client, out.data(), 3044, 1, nullptr), 0) << strerror(errno);

    unsigned char peek[8000];
    // MSG_PEEK leaves the datagram in place for the genipc_receive below, and MSG_TRUNC returns
    // its real length. The 3048 bytes are 4 of type and 3044 of payload, which shows that nothing
    // was split.
    ssize_t whole = recv(genipc_socket(server), peek, sizeof peek, MSG_PEEK | MSG_TRUNC);
    EXPECT_EQ(whole, 3048);

    std::vector<unsigned char> in(3044 + 4);
    genipc_peer *peer = nullptr;
    // Type 0 accepts any message. The result counts the payload only, although the type is written
    // to the front of the buffer as well.
    ASSERT_EQ(genipc_receive(server, in.data(), 3044, 0, 0, &peer), 3044);
    EXPECT_EQ(in, out);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->kind, GENIPC_UDP);
    // The peer holds the sender's own ephemeral port, which is where the answer below has to go.
    EXPECT_EQ(ntohs(peer->addr.sin_port), genipc_bound_port(client));

    /* The creating side only answers a known peer. */
    std::vector<unsigned char> answer = message(2, 10, 9);
    // Without a peer the server has no destination, while the client's handle could send without
    // one because it aims at the key's port.
    EXPECT_EQ(genipc_send(server, answer.data(), 10, 1, nullptr), -1);
    ASSERT_EQ(genipc_send(server, answer.data(), 10, 0, peer), 0);
    std::vector<unsigned char> back(14);
    EXPECT_EQ(genipc_receive(client, back.data(), 10, 2, 0, nullptr), 10);
    EXPECT_EQ(back, answer);

    // The peer belongs to the caller of genipc_receive and is released separately from the handle.
    genipc_peer_free(peer);
    EXPECT_EQ(genipc_close(&client, 0), 0);
    EXPECT_EQ(genipc_close(&server, 0), 0);
}

TEST_F(GenipcTest, UdpReceiveRefusesRuntsSkipsOtherTypesAndCutsLongDatagrams)
{
    std::unique_ptr<TempDir> dir;
    genipc_handle *server = open_creator(GENIPC_UDP, &dir);
    ASSERT_NE(server, nullptr);
    // A plain socket can send malformed datagrams, such as one shorter than the type field.
    int raw = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(raw, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(genipc_port(server)));
    // An ASSERT in here only leaves the lambda, so the test itself goes on after a failed send.
    auto send_raw = [&](const std::vector<unsigned char> &m) {
        ASSERT_EQ(sendto(raw, m.data(), m.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                         sizeof to),
                  ssize_t(m.size()));
    };

    std::vector<unsigned char> buffer(104);
    // Two bytes cannot hold the four-byte type, so the receive fails with EBADMSG instead of
    // returning a partly filled type.
    send_raw({1, 0});
    errno = 0;
    EXPECT_EQ(genipc_receive(server, buffer.data(), 100, 0, 0, nullptr), -1);
    EXPECT_EQ(errno, EBADMSG);

    std::vector<unsigned char> seven = message(7, 20, 1);
    std::vector<unsigned char> one = message(1, 20, 2);
    send_raw(seven);
    send_raw(one);
    // The type 7 datagram arrived first but type 1 is asked for. The skipped datagram is not kept:
    // the receive of any type further down gets the big message, not this one.
    ASSERT_EQ(genipc_receive(server, buffer.data(), 100, 1, 0, nullptr), 20);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 24), one);

    std::vector<unsigned char> big = message(1, 100, 5);
    send_raw(big);
    // The datagram is cut to 10 payload bytes although the cut argument is 0, whereas a queue
    // receive with 0 there fails with E2BIG. The 14 bytes compared are the type and those 10.
    ASSERT_EQ(genipc_receive(server, buffer.data(), 10, 0, 0, nullptr), 10);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 14),
              std::vector<unsigned char>(big.begin(), big.begin() + 14));
    close(raw);
    genipc_close(&server, 0);
}

TEST_F(GenipcTest, SendAndReceiveRefuseBadArguments)
{
    TempDir dir;
    genipc_handle *h = nullptr;
    ASSERT_EQ(genipc_open(&h, dir.path().c_str(), PROJECT, 0600, 0), 0);
    std::vector<unsigned char> m = message(1, 8, 0);
    EXPECT_EQ(genipc_send(nullptr, m.data(), 8, 1, nullptr), -1);
    EXPECT_EQ(genipc_send(h, nullptr, 8, 1, nullptr), -1);
    // An empty payload is refused as well, so a message of nothing but its type cannot be sent.
    EXPECT_EQ(genipc_send(h, m.data(), 0, 1, nullptr), -1);
    EXPECT_EQ(genipc_receive(nullptr, m.data(), 8, 0, 0, nullptr), -1);
    EXPECT_EQ(genipc_receive(h, nullptr, 8, 0, 0, nullptr), -1);
    // The query functions accept a null handle and answer with their "nothing" values.
    EXPECT_EQ(genipc_kind(nullptr), GENIPC_NONE);
    EXPECT_EQ(genipc_socket(nullptr), -1);
    genipc_close(&h, 0);
}

TEST_F(GenipcTest, QueueCarriesTheTypeAndPayloadOfAMessage)
{
    REQUIRE_SYSV();
    std::unique_ptr<TempDir> dir;
    genipc_handle *server = open_creator(GENIPC_QUEUE, &dir);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(genipc_kind(server), GENIPC_QUEUE);
    key_t key = ftok(dir->path().c_str(), PROJECT);
    // Looking the key up directly shows that the handle refers to the queue other processes would
    // find.
    EXPECT_EQ(msgget(key, 0), genipc_queue_id(server));
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(genipc_queue_id(server), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600);

    /* The sending side finds the queue before trying UDP. */
    genipc_handle *client = nullptr;
    ASSERT_EQ(genipc_open(&client, dir->path().c_str(), PROJECT, 0600, 0), 0);
    EXPECT_EQ(genipc_kind(client), GENIPC_QUEUE);
    EXPECT_EQ(genipc_queue_id(client), genipc_queue_id(server));
    EXPECT_EQ(genipc_socket(client), -1);

    std::vector<unsigned char> out = message(1, 3044, 11);
    ASSERT_EQ(genipc_send(client, out.data(), 3044, 1, nullptr), 0) << strerror(errno);
    ASSERT_EQ(msgctl(genipc_queue_id(server), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 1u);
    // The kernel keeps the message type apart from the text, so the four type bytes do not count
    // towards msg_cbytes.
    EXPECT_EQ(ds.msg_cbytes, 3044u) << "the queue holds the payload behind the type";

    std::vector<unsigned char> in(3048);
    genipc_peer *peer = nullptr;
    ASSERT_EQ(genipc_receive(server, in.data(), 3044, 0, 0, &peer), 3044);
    EXPECT_EQ(in, out);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->kind, GENIPC_QUEUE);
    genipc_peer_free(peer);

    /* Type selection and cutting of long messages. */
    std::vector<unsigned char> three = message(3, 100, 1);
    std::vector<unsigned char> one = message(1, 100, 2);
    // Type 3 goes in first, so the request for type 1 below has to pass over an older message.
    ASSERT_EQ(genipc_send(client, three.data(), 100, 1, nullptr), 0);
    ASSERT_EQ(genipc_send(client, one.data(), 100, 1, nullptr), 0);
    std::vector<unsigned char> small(14);
    errno = 0;
    // E2BIG leaves the message in the queue, which is why the next call, with cutting allowed,
    // still gets it.
    EXPECT_EQ(genipc_receive(server, small.data(), 10, 1, 0, nullptr), -1);
    EXPECT_EQ(errno, E2BIG);
    ASSERT_EQ(genipc_receive(server, small.data(), 10, 1, 1, nullptr), 10);
    EXPECT_EQ(small, std::vector<unsigned char>(one.begin(), one.begin() + 14));
    std::vector<unsigned char> rest(104);
    // The message of type 3 was left in place by the receives for type 1 and is now the oldest
    // one.
    ASSERT_EQ(genipc_receive(server, rest.data(), 100, 0, 0, nullptr), 100);
    EXPECT_EQ(rest, three);

    EXPECT_EQ(genipc_close(&client, 0), 0);
    EXPECT_EQ(genipc_close(&server, 1), 0);
    EXPECT_EQ(msgget(key, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(GenipcTest, NowaitSendToAFullQueueFailsAtOnce)
{
    REQUIRE_SYSV();
    std::unique_ptr<TempDir> dir;
    genipc_handle *server = open_creator(GENIPC_QUEUE, &dir);
    ASSERT_NE(server, nullptr);
    std::vector<unsigned char> m = message(1, 3044, 0);
    int sent = 0;
    int rc = 0;
    // Nothing reads the queue, so sending goes on until its byte limit is reached. With a limit of
    // 16384, five messages take 15220 bytes and the sixth would need 18264, so it fails. The bound
    // of 10000 ends the loop if the limit is very large, and rc then stays 0 and fails the check
    // below.
    while (sent < 10000 && (rc = genipc_send(server, m.data(), 3044, 1, nullptr)) == 0)
        sent++;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(sent, 0);
    genipc_close(&server, 1);
}

TEST_F(GenipcTest, CloseRemovesTheQueueOnlyWhenAsked)
{
    REQUIRE_SYSV();
    std::unique_ptr<TempDir> dir;
    genipc_handle *server = open_creator(GENIPC_QUEUE, &dir);
    ASSERT_NE(server, nullptr);
    key_t key = ftok(dir->path().c_str(), PROJECT);
    int id = genipc_queue_id(server);

    EXPECT_EQ(genipc_close(&server, 0), 0);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(msgget(key, 0), id) << "the queue stays";

    genipc_handle *again = nullptr;
    ASSERT_EQ(genipc_open(&again, dir->path().c_str(), PROJECT, 0600, 0), 0);
    ASSERT_EQ(genipc_kind(again), GENIPC_QUEUE);
    // Removal does not depend on who created the queue: this handle only found it.
    EXPECT_EQ(genipc_close(&again, 1), 0);
    EXPECT_EQ(msgget(key, 0), -1);

    /* A queue that cannot be removed keeps the handle. */
    server = open_creator(GENIPC_QUEUE, &dir);
    ASSERT_NE(server, nullptr);
    // The queue is removed behind the handle's back, so the removal inside genipc_close has
    // nothing to act on and fails. The handle then stays with the caller, and genipc_free releases
    // it without touching a queue.
    ASSERT_EQ(msgctl(genipc_queue_id(server), IPC_RMID, nullptr), 0);
    EXPECT_EQ(genipc_close(&server, 1), -1);
    EXPECT_NE(server, nullptr);
    genipc_free(&server);
    EXPECT_EQ(server, nullptr);

    EXPECT_EQ(genipc_close(nullptr, 1), -1);
    genipc_handle *none = nullptr;
    // A null handle counts as already closed, whereas a null pointer to the handle is an error.
    EXPECT_EQ(genipc_close(&none, 1), 0);
}

TEST_F(GenipcTest, SendToARecreatedQueueFailsWithAnInvalidId)
{
    REQUIRE_SYSV();
    std::unique_ptr<TempDir> dir;
    genipc_handle *server = open_creator(GENIPC_QUEUE, &dir);
    ASSERT_NE(server, nullptr);
    genipc_handle *client = nullptr;
    ASSERT_EQ(genipc_open(&client, dir->path().c_str(), PROJECT, 0600, 0), 0);
    ASSERT_EQ(genipc_kind(client), GENIPC_QUEUE);

    ASSERT_EQ(genipc_close(&server, 1), 0);
    // With UDP off, the second creating open has to make a queue again. It can reuse the variable
    // because the close set it to null, and an open refuses a handle that is already set.
    genipc_set_transport(GENIPC_UDP, 0);
    ASSERT_EQ(genipc_open(&server, dir->path().c_str(), PROJECT, 0600, 1), 0);
    // The key is the same but the kernel gives the new queue a new id, so the client's stored id
    // is stale.
    ASSERT_NE(genipc_queue_id(server), genipc_queue_id(client));

    std::vector<unsigned char> m = message(1, 16, 0);
    errno = 0;
    EXPECT_EQ(genipc_send(client, m.data(), 16, 1, nullptr), -1);
    EXPECT_TRUE(errno == EINVAL || errno == EIDRM) << strerror(errno);
    genipc_close(&client, 0);
    genipc_close(&server, 1);
}

TEST_F(GenipcTest, TransportSwitchesDecideWhatOpens)
{
    TempDir dir;
    // The call returns the previous setting: 1 the first time, then 0 because the transport is
    // already off. Unknown kinds give -1.
    EXPECT_EQ(genipc_set_transport(GENIPC_UDP, 0), 1);
    EXPECT_EQ(genipc_set_transport(GENIPC_UDP, 0), 0);
    EXPECT_EQ(genipc_set_transport(GENIPC_QUEUE, 0), 1);
    EXPECT_EQ(genipc_set_transport(0, 1), -1);
    EXPECT_EQ(genipc_set_transport(3, 1), -1);
    genipc_handle *h = nullptr;
    // With both transports off there is nothing to open, whatever the path.
    EXPECT_EQ(genipc_open(&h, dir.path().c_str(), PROJECT, 0600, 0), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(genipc_set_transport(GENIPC_UDP, 1), 0);
    ASSERT_EQ(genipc_open(&h, dir.path().c_str(), PROJECT, 0600, 0), 0);
    EXPECT_EQ(genipc_kind(h), GENIPC_UDP);
    genipc_close(&h, 0);
}

/* A child process that holds the lock of path until the returned pipe is closed. */
struct LockHolder {
    pid_t pid = -1;
    // Write end of the pipe the child waits on. Closing it is the signal to let the lock go.
    int release = -1;

    explicit LockHolder(const std::string &path)
    {
        // The ready pipe brings one byte from child to parent once the lock attempt is over. The
        // hold pipe carries no data, only its end.
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The child has to drop its own copy of the write end, or its read below would never
            // see the end of the pipe.
            close(hold[1]);
            // lockf locks belong to a process and are not inherited through fork, so the child
            // takes the lock itself. The parent's probe could not conflict with a lock of its own.
            int fd = open(path.c_str(), O_RDWR);
            char ok = fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 'L' : 'E';
            if (write(ready[1], &ok, 1) != 1)
                _exit(2);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
            // _exit skips the exit handlers and stream flushing inherited from the test program.
            // The lock goes away with the process.
            _exit(0);
        }
        // With the parent's copy closed, the read below returns 0 instead of blocking if the child
        // dies before reporting.
        close(ready[1]);
        close(hold[0]);
        release = hold[1];
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'L') << "the child could not take the lock";
        close(ready[0]);
    }
    ~LockHolder()
    {
        // The pipe must be closed before waitpid, since the child only exits after seeing its end.
        // The other order would wait forever.
        if (release >= 0)
            close(release);
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

TEST(GenipcLock, ProbeTellsWhetherAnotherProcessHoldsTheLock)
{
    TempDir dir;
    std::string file = dir.path() + "/prog.lck";
    EXPECT_EQ(genipc_lock_held(file.c_str()), 0) << "missing file";
    int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(genipc_lock_held(file.c_str()), 0) << "free lock";
    {
        /* The probe released its own lock: another process can take it. */
        LockHolder holder(file);
        EXPECT_EQ(genipc_lock_held(file.c_str()), 1);
    }
    EXPECT_EQ(genipc_lock_held(file.c_str()), 0) << "released";
    EXPECT_EQ(genipc_lock_held(dir.path().c_str()), -3) << "a directory cannot be opened";
    ASSERT_EQ(chmod(file.c_str(), 0400), 0);
    // Root may open the file despite its mode, so this check only makes sense for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(genipc_lock_held(file.c_str()), -3) << "not writable";
    }
}

TEST(GenipcLock, WaitProbesThePathWithItsLockSuffix)
{
    TempDir dir;
    std::string prog = dir.path() + "/prog";
    std::string file = prog + ".lck";
    EXPECT_EQ(genipc_wait_lock(nullptr, 1), -1);
    EXPECT_EQ(genipc_wait_lock(prog.c_str(), -1), -1);
    // A count of 0 still probes once: the last check of this test gets 1 for a held lock with the
    // same count.
    EXPECT_EQ(genipc_wait_lock(prog.c_str(), 0), 0) << "no lock file";
    int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(genipc_wait_lock(prog.c_str(), 2), 0) << "free after every try";
    // The holder is declared after the directory and so destroyed before it: the child has ended
    // by the time the directory goes.
    LockHolder holder(file);
    EXPECT_EQ(genipc_wait_lock(prog.c_str(), 3), 1);
    EXPECT_EQ(genipc_wait_lock(prog.c_str(), 0), 1);
}

} // namespace
