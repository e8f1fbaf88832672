/* FTP proxy data connections: the data channels that hold a transfer, PORT and PASV
 * rewritten so that each side has its own data connection, the transfer commands with
 * the server's replies, and the release of finished downloads and listings. */
#include "protocols/ftp/ftp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "daemon/core/body_dir.h"
#include "daemon/core/config.h"
#include "daemon/core/util.h"
#include "protocols/ftp/ftp_messages.h"
#include "support/kspl_stats.h"

namespace {

/* A data channel holds less than this many bytes. */
const uint64_t DATA_LIMIT = 4294967296ULL;

// Closes the stream before unlinking the name. A file that is already gone (ENOENT) counts as
// removed, so body_dir_file_removed is still told. The name is dropped even when unlink fails, so
// the deletion is not tried again from here.
void remove_temp(FtpDataChannel *c)
{
    if (c->stream != nullptr)
        fclose(c->stream);
    c->stream = nullptr;
    if (c->temp_name != nullptr && unlink(c->temp_name) != 0 && errno != ENOENT) {
        int e = errno;
        log_msg(4, KSLOG_ERROR, FTP_MSG_TEMP_DELETE_FAILED, 3, KSMRES_STRING, c->temp_name,
                KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
    } else if (c->temp_name != nullptr) {
        body_dir_file_removed(c->temp_name);
    }
    free(c->temp_name);
    c->temp_name = nullptr;
}

// Returns the channel to its empty state, releasing the socket, the temporary file and the memory
// it owns. The size has to be read before the memset, because it is what takes this channel's
// bytes back out of the cache statistics. The memory limit is read from the configuration anew
// each time, so a reset channel follows the current setting.
void clear_channel(FtpDataChannel *c)
{
    if (c->size > 0)
        kspl_stats_memory_cache(-static_cast<int64_t>(c->size));
    if (c->socket != nullptr)
        sock_free(c->socket);
    remove_temp(c);
    free(c->memory);
    free(c->file_name);
    memset(c, 0, sizeof(*c));
    c->memory_limit = static_cast<uint64_t>(config_get_number(CONFIG_MEMORY_CACHE_SIZE, nullptr));
}

/* Moves the memory contents and data into a new temporary file; 0 or -1. */
int spill_to_file(FtpDataChannel *c, const char *data, size_t len)
{
    /* Only in the thread's own body directory below TemporaryDir, never in a directory
     * that others share, where someone could plant a name. */
    const std::string dir = body_dir_of_thread();
    // From here on a non-null temp_name is what tells append and send that the contents are in a
    // file and not in memory.
    c->temp_name = !dir.empty() ? util_temp_file(dir.c_str(), "kspl_XXXXXX", nullptr) : nullptr;
    if (c->temp_name == nullptr) {
        int e = dir.empty() ? body_dir_error() : errno;
        log_msg(4, KSLOG_ERROR, FTP_MSG_TEMP_NAME_FAILED, 2, KSMRES_INT, e, KSMRES_STRING,
                util_strerror(e));
        return -1;
    }
    c->stream = fopen(c->temp_name, "w+b");
    if (c->stream == nullptr) {
        int e = errno;
        log_msg(4, KSLOG_ERROR, FTP_MSG_TEMP_OPEN_WRITE_FAILED, 3, KSMRES_STRING, c->temp_name,
                KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
        remove_temp(c);
        return -1;
    }
    size_t held = static_cast<size_t>(c->size);
    // The held bytes go first, then the new piece, so the file keeps the order of arrival. With
    // nothing held the first write is skipped, as memory may be null then.
    if ((held > 0 && fwrite(c->memory, 1, held, c->stream) != held) ||
        fwrite(data, 1, len, c->stream) != len) {
        int e = errno;
        log_msg(4, KSLOG_ERROR, FTP_MSG_TEMP_WRITE_FAILED, 3, KSMRES_STRING, c->temp_name,
                KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
        // Dropping the name puts the channel back in memory mode. The memory and size are still
        // untouched at this point, so what was held before is not lost.
        remove_temp(c);
        return -1;
    }
    free(c->memory);
    c->memory = nullptr;
    // Tracks where the stream stands: 2 at the end after a write, 1 at read_offset after a read, 0
    // when unknown or closed. The caller adds len to the size.
    c->stream_position = 2;
    log_msg(6, KSLOG_DEBUG, FTP_MSG_TEMP_WRITTEN, 2, KSMRES_ULONG,
            static_cast<unsigned long>(held + len), KSMRES_STRING, c->temp_name);
    return 0;
}

/* After each piece sent on: the keep-alive commands to the server while a download is
 * released. (An upload's client gets no line before the server's final reply, which
 * may be a failure.) 0 or -1. */
int release_step(FtpProxySession *s)
{
    if (s->transfer_phase != FtpTransferPhase::Releasing)
        return 0;
    int64_t now = time(nullptr);
    // The comparison is strict and in whole seconds: with an interval of 30 and the last command
    // at 100, the next goes out at 131, not at 130.
    if (s->transfer_kind == FtpTransferKind::Download && s->keepalive_interval > 0 &&
        s->keepalive_command != nullptr && now - s->last_keepalive > s->keepalive_interval) {
        if (ftp_command_send(s->server, s->keepalive_command, nullptr) < 0)
            return -1;
        s->last_keepalive = now;
        s->keepalive_pending++;
    }
    return 0;
}

} // namespace

FtpDataChannel *ftp_data_channel_new(Socket *socket)
{
    FtpDataChannel *c = static_cast<FtpDataChannel *>(calloc(1, sizeof(FtpDataChannel)));
    if (c == nullptr)
        return nullptr;
    // Needs the zeroed block from calloc, since it frees whatever the fields hold. The socket is
    // stored only afterwards, or it would be freed here.
    clear_channel(c);
    c->socket = socket;
    return c;
}

void ftp_data_channel_free(FtpDataChannel *c)
{
    if (c == nullptr)
        return;
    clear_channel(c);
    free(c);
}

int ftp_data_channel_reset(FtpDataChannel *c)
{
    if (c == nullptr)
        return -1;
    clear_channel(c);
    return 0;
}

// Adds a piece at the end of the contents: to the file once there is one, otherwise to memory
// while the total fits the limit, otherwise by moving everything to a new file. A channel does not
// go back from file to memory until it is cleared.
int ftp_data_channel_append(FtpDataChannel *c, const char *data, size_t len)
{
    if (c->size + len >= DATA_LIMIT) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_FILE_TOO_LARGE, 0);
        return -1;
    }
    if (c->temp_name != nullptr) {
        // A send may have left the stream at its read position, so it must be moved to the end
        // before writing. C also requires a seek between reading and writing the same stream. Mode
        // "r+b" keeps the contents when the file is reopened.
        if (c->stream == nullptr || c->stream_position != 2) {
            if (c->stream == nullptr)
                c->stream = fopen(c->temp_name, "r+b");
            if (c->stream == nullptr || fseeko(c->stream, 0, SEEK_END) != 0) {
                int e = errno;
                log_msg(4, KSLOG_ERROR, FTP_MSG_TEMP_SEEK_FAILED, 4, KSMRES_INT,
                        c->stream != nullptr ? fileno(c->stream) : -1, KSMRES_STRING,
                        c->temp_name, KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
                return -1;
            }
        }
        if (fwrite(data, 1, len, c->stream) != len) {
            int e = errno;
            log_msg(4, KSLOG_ERROR, FTP_MSG_TEMP_WRITE_FAILED, 3, KSMRES_STRING, c->temp_name,
                    KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
            return -1;
        }
        // The limit itself still fits: with a limit of 1000 and 900 bytes held, a piece of 100
        // stays in memory and one of 101 moves all 1001 bytes to a file.
        c->stream_position = 2;
    } else if (c->size + len <= c->memory_limit) {
        char *grown = static_cast<char *>(realloc(c->memory, c->size + len + 1));
        if (grown == nullptr)
            return -1;
        memcpy(grown + c->size, data, len);
        c->memory = grown;
        log_msg(6, KSLOG_DEBUG, c->size == 0 ? FTP_MSG_MEMORY_WRITTEN : FTP_MSG_MEMORY_APPENDED,
                1, KSMRES_ULONG, static_cast<unsigned long>(len));
    } else if (spill_to_file(c, data, len) < 0) {
        return -1;
    }
    // Counts bytes in memory and in the file alike; clear_channel subtracts the same total.
    c->size += len;
    kspl_stats_memory_cache(static_cast<int64_t>(len));
    return 0;
}

// Splits the count into two 32-bit halves: 4294967301 becomes high 1 and low 5.
void ftp_stats_bytes(int sent, uint64_t n)
{
    uint32_t high = static_cast<uint32_t>(n >> 32);
    uint32_t low = static_cast<uint32_t>(n);
    if (sent)
        kspl_stats_bytes_sent(high, low, config_policy_name(nullptr));
    else
        kspl_stats_bytes_received(high, low, config_policy_name(nullptr));
}

// Returns the number of bytes stored, 0 once the connection has ended (complete is set, and broken
// too after a reset), or -1 on failure.
int ftp_data_channel_receive(FtpDataChannel *c, FtpProxySession *s)
{
    char *data = nullptr;
    int len = 0;
    int n = sock_recv(c->socket, &data, &len);
    if (n == SOCK_GONE) {
        /* A reset is no end of the data: the connection ended, but what came may be
         * cut (ftp_transfer_broken). */
        if (c->stream != nullptr)
            fclose(c->stream);
        c->stream = nullptr;
        c->stream_position = 0;
        c->complete = 1;
        c->broken = 1;
        return 0;
    }
    if (n < 0) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_DATA_READ_FAILED, 0);
        return -1;
    }
    // An upload's bytes are counted when ftp_data_channel_send passes them on, so they are left
    // out here.
    if (s != nullptr && s->transfer_kind != FtpTransferKind::Upload && len > 0)
        ftp_stats_bytes(0, static_cast<uint64_t>(len));
    if (len == 0) {
        log_msg(5, KSLOG_DEBUG, FTP_MSG_DATA_EOF, 0);
        // Closing flushes what is still buffered; a later send reopens the file by its name.
        if (c->stream != nullptr)
            fclose(c->stream);
        c->stream = nullptr;
        c->stream_position = 0;
        c->complete = 1;
        return 0;
    }
    if (ftp_data_channel_append(c, data, static_cast<size_t>(len)) < 0)
        return -1;
    return len;
}

// Sends up to amount bytes from read_offset, which persists so that the next call resumes there.
// Returns the bytes sent, 0 when nothing is left or the peer is gone (even after some pieces went
// out), or -1 on failure.
int64_t ftp_data_channel_send(FtpDataChannel *c, FtpProxySession *s, uint64_t amount)
{
    if (c->size == 0 || c->read_offset >= c->size)
        return 0;
    if (amount > c->size - c->read_offset)
        amount = c->size - c->read_offset;
    char *buffer = nullptr;
    int buffer_size = 0;
    if (sock_send_buffer(c->socket, &buffer, &buffer_size) < 0 || buffer_size <= 0)
        return -1;
    uint64_t total = 0;
    while (total < amount) {
        // With an amount of 10000 and a buffer of 4096, the pieces are 4096, 4096 and 1808.
        size_t piece = static_cast<size_t>(
            amount - total < static_cast<uint64_t>(buffer_size) ? amount - total : buffer_size);
        const char *from;
        if (c->temp_name != nullptr) {
            if (c->stream == nullptr) {
                c->stream = fopen(c->temp_name, "r+b");
                if (c->stream == nullptr) {
                    int e = errno;
                    log_msg(4, KSLOG_ERROR, FTP_MSG_TEMP_OPEN_READ_FAILED, 3, KSMRES_STRING,
                            c->temp_name, KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
                    return -1;
                }
                c->stream_position = 0;
                if (c->read_offset == 0) {
                    log_msg(4, KSLOG_DEBUG, FTP_MSG_TEMP_READING, 2, KSMRES_STRING, c->temp_name,
                            KSMRES_INT, fileno(c->stream));
                    c->stream_position = 1;
                }
            }
            // Consecutive reads need no seek. After an append, or a reopening partway through, the
            // stream stands elsewhere; the seek also flushes appended bytes so that they can be
            // read back.
            if (c->stream_position != 1 &&
                fseeko(c->stream, static_cast<off_t>(c->read_offset), SEEK_SET) != 0) {
                int e = errno;
                log_msg(4, KSLOG_ERROR, FTP_MSG_TEMP_SEEK_FAILED, 4, KSMRES_INT,
                        fileno(c->stream), KSMRES_STRING, c->temp_name, KSMRES_INT, e,
                        KSMRES_STRING, util_strerror(e));
                fclose(c->stream);
                c->stream = nullptr;
                return -1;
            }
            c->stream_position = 1;
            // The amount was cut to what the channel holds, so a short read is an error and not
            // the end of the file.
            if (fread(buffer, 1, piece, c->stream) != piece) {
                int e = errno;
                log_msg(4, KSLOG_ERROR, FTP_MSG_TEMP_READ_FAILED, 3, KSMRES_STRING,
                        c->temp_name, KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
                return -1;
            }
            log_msg(6, KSLOG_DEBUG, FTP_MSG_TEMP_READ, 2, KSMRES_ULONG,
                    static_cast<unsigned long>(piece), KSMRES_STRING, c->temp_name);
            from = buffer;
        } else {
            from = c->memory + c->read_offset;
            log_msg(6, KSLOG_DEBUG, FTP_MSG_MEMORY_READ, 1, KSMRES_ULONG,
                    static_cast<unsigned long>(piece));
        }
        int n = sock_send(c->socket, from, static_cast<int>(piece));
        if (n == SOCK_GONE)
            return 0;
        if (n < 0) {
            log_msg(4, KSLOG_ERROR, FTP_MSG_DATA_SEND_FAILED, 1, KSMRES_ULONG,
                    static_cast<unsigned long>(piece));
            return -1;
        }
        // Advances only after a successful send, so a piece that failed is not skipped.
        c->read_offset += piece;
        total += piece;
        if (s != nullptr && s->transfer_kind == FtpTransferKind::Upload)
            ftp_stats_bytes(1, piece);
        if (s != nullptr && release_step(s) < 0)
            return -1;
    }
    return static_cast<int64_t>(total);
}
