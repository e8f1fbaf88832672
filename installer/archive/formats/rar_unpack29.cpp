/* The RAR 2.9 method: LZ with a 4 MB window and low-distance coding, the switch into PPMd
 * blocks, filter definitions read from both kinds of block, and the write scheduler that runs
 * pending filters over the window before its bytes are written. */
#include "installer/archive/formats/rar.h"

#include <string.h>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/rar_ppmd.h"
#include "installer/archive/formats/rar_vm.h"

namespace {

// Window positions wrap by masking with this, which requires RAR29_WINDOW to be a power of two.
const uint32_t MASK = RAR29_WINDOW - 1;
const uint32_t INBUF = 0x8000;
const unsigned NC = 299, DC = 60, LDC = 17, RC = 28, BC = 20;
// The code lengths of all four tables travel as one run of 299 + 60 + 17 + 28 = 404 entries, in
// this order; readTables splits them at the same offsets.
const unsigned TABLE_SIZE = NC + DC + LDC + RC;
const uint32_t MAX_PROGRAMS = 1024;


/* Distance slots: 4 of 0 extra bits, 2 each of 1 to 15, 14 of 16 and 12 of 18. */
struct DistTable {
    // Each slot's base is the sum of the spans before it: slots 0 to 3 start at 0, 1, 2, 3, slots
    // 4 and 5 (1 bit) at 4 and 6, slots 6 and 7 (2 bits) at 8 and 12. The last span ends at
    // 4194304, exactly the 4 MB window.
    uint32_t base[DC];
    uint8_t bits[DC];
    constexpr DistTable() : base(), bits()
    {
        // Indexed by the number of extra bits. The counts must add up to DC, 4 + 15 * 2 + 14 + 12
        // = 60, or the loop would leave slots empty or run past the arrays.
        const uint8_t counts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
        uint32_t dist = 0;
        unsigned slot = 0;
        for (unsigned b = 0; b < 19; b++)
            for (unsigned j = 0; j < counts[b]; j++, slot++, dist += 1u << b) {
                base[slot] = dist;
                bits[slot] = static_cast<uint8_t>(b);
            }
    }
};
constexpr DistTable kDist;

} // namespace

/* A program defined by the stream, with what it carries from one run to the next. */
struct Rar29Program {
    RarVmProgram prog;
    // 0 for the run that comes with the definition, then one more for each later filter that
    // reuses the program.
    uint32_t execCount;
    // Block length of the last filter that stated one; a filter without flag 0x20 takes it over.
    uint32_t oldLength;
    uint8_t *carried; /* global data beyond the fixed part left by the last run */
    uint32_t carriedSize;
};

/* A filter waiting for its block to be decoded. */
struct Rar29Pending {
    // An absolute window position, already wrapped, not an offset from the decode position.
    uint32_t blockStart;
    uint32_t blockLength;
    // Set when the block starts beyond bytes still unwritten at definition time, so the next
    // writeBuf must not mistake old window data for the block.
    bool nextWindow;
    bool done;
    // An index rather than a pointer, because addFilter may move the programs array when it grows.
    uint32_t program;
    uint32_t initR[7];
    // Owned by this entry until dropDone or freePending releases it.
    uint8_t *global; /* fixed part and the filter's own data */
    uint32_t globalSize;
};

// Everything the decoder keeps between calls. A solid entry continues with the window, tables,
// distances, programs and PPMd model of the entry before it, while the input position, byte count
// and error start afresh in rarUnpack29. Symbols move unpPtr forward, and writeBuf lets wrPtr
// follow it.
struct Rar29State {
    uint8_t *window;
    uint8_t *inBuf;
    RarBits in;
    // Once in.addr passes this point the buffer is refilled before more is decoded.
    uint32_t readBorder;
    bool inputEnd;
    RarHuff ld, dd, ldd, rd, bd;
    // Lengths from the last tables read; new ones are coded as differences from them.
    uint8_t oldTable[TABLE_SIZE];
    uint32_t oldDist[4];
    uint32_t lastDist, lastLength;
    // How many more distances reuse prevLowDist as their low four bits without reading a symbol.
    uint32_t lowDistRepeat, prevLowDist;
    bool ppmBlock;
    int escChar;
    // Tells a following solid entry whether it can go on with the current tables or must read new
    // ones first.
    bool tablesRead;
    uint32_t unpPtr, wrPtr;
    Rar29Program *programs;
    uint32_t programCount;
    Rar29Pending *pending;
    uint32_t pendingCount;
    uint32_t lastFilter;
    RarVm *vm;
    RarPpmd *ppmd;
    // Counts decoded bytes of this entry after filtering, including those beyond its size that are
    // not written.
    uint64_t written;
    bool endOfFile;
    int error;
    RarState *owner; /* the PPMd byte source reads through it */
};

namespace {

struct Ctx {
    RarState *st;
    Rar29State *s;
    const ArchiveFileOps *fops;
};

/* Refills the input: false once the decoder has read past the entry's packed data. */
bool readBuf(Ctx &c)
{
    Rar29State *s = c.s;
    RarBits &in = s->in;
    if (in.addr > in.readTop)
        return false;
    // The unread tail moves to the front only once half the buffer is used up, which saves a move
    // on each refill. The bit offset stays valid because whole bytes are moved.
    if (in.addr > INBUF / 2) {
        uint32_t keep = in.readTop - in.addr;
        memmove(s->inBuf, s->inBuf + in.addr, keep);
        in.addr = 0;
        in.readTop = keep;
    }
    // Reads are requested in multiples of 16 bytes, so up to 15 bytes at the end of the buffer can
    // stay unused.
    uint32_t room = (INBUF - in.readTop) & ~0xFu;
    if (room > 0 && c.st->packedLeft > 0) {
        int got = rarReadPacked(c.st, s->inBuf + in.readTop, room);
        if (got < 0)
            return false;
        in.readTop += static_cast<uint32_t>(got);
    }
    // Leaves a margin of 30 bytes so that a symbol can be decoded without a check at each bit
    // read. With 30 bytes or fewer the border is 0, and readBuf is then called before nearly every
    // symbol; it keeps returning true until in.addr passes readTop, so the last bytes still get
    // decoded.
    s->readBorder = in.readTop > 30 ? in.readTop - 30 : 0;
    return true;
}

// Feeds the PPMd decoder from the same buffer and position as the LZ bit reader, so either kind of
// block can follow the other. It takes whole bytes, which works because readTables aligns the
// input before it starts a PPMd block.
int ppmGetByte(void *ctx)
{
    Rar29State *s = static_cast<Rar29State *>(ctx);
    Ctx c = {s->owner, s, s->owner->common.fops};
    RarBits &in = c.s->in;
    // The result can be ignored, since the bounds test below decides whether a byte is left.
    if (in.addr > c.s->readBorder)
        readBuf(c);
    if (in.addr >= in.readTop) {
        // The model may still return symbols after this, so the main loop tests the flag to stop.
        c.s->inputEnd = true;
        return -1;
    }
    return in.buf[in.addr++];
}

/* ---- filters ---- */

void freePending(Rar29State *s, const ArchiveFileOps *fops)
{
    for (uint32_t i = 0; i < s->pendingCount; i++)
        FIO_free(s->pending[i].global, fops);
    FIO_free(s->pending, fops);
    s->pending = nullptr;
    s->pendingCount = 0;
}

// Forgets all programs and also the pending filters, as those refer to programs by index. The
// virtual machine itself is kept for reuse.
void initFilters(Rar29State *s, const ArchiveFileOps *fops)
{
    for (uint32_t i = 0; i < s->programCount; i++) {
        rarVmFreeProgram(&s->programs[i].prog, fops);
        FIO_free(s->programs[i].carried, fops);
    }
    FIO_free(s->programs, fops);
    s->programs = nullptr;
    s->programCount = 0;
    s->lastFilter = 0;
    freePending(s, fops);
}

void putLE(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

/* Reads one filter definition from its flags byte and code bytes: false ends the entry. */
bool addFilter(Ctx &c, unsigned flags, const uint8_t *code, uint32_t length)
{
    Rar29State *s = c.s;
    const ArchiveFileOps *fops = c.fops;
    RarVmBitInput in;
    // At most INBUF bytes of the definition are parsed, although its 16-bit length can claim up to
    // 65535.
    rarVmBitInit(&in, code, length < INBUF ? length : INBUF);
    uint32_t num = s->lastFilter;
    // A stated number is one above the program's index, and 0 means drop every program and define
    // the first one anew. With two programs known, 2 reuses index 1 and 3 defines index 2. Without
    // the flag the last used program applies.
    if (flags & 0x80) {
        num = rarVmReadNumber(&in);
        if (num == 0)
            initFilters(s, fops);
        else
            num--;
    }
    // An index equal to the count defines the next program; a larger one would leave a gap.
    if (num > s->programCount)
        return false;
    s->lastFilter = num;
    bool isNew = num == s->programCount;
    if (isNew && num > MAX_PROGRAMS)
        return false;
    if (s->pendingCount > MAX_PROGRAMS)
        return false;
    if (!s->vm) {
        s->vm = rarVmCreate(fops);
        if (!s->vm)
            return false;
    }
    if (isNew) {
        // This may move the array, so the reference to the program is taken only afterwards.
        void *grown = FIO_realloc(s->programs, (s->programCount + 1) * sizeof(Rar29Program), fops);
        if (!grown)
            return false;
        s->programs = static_cast<Rar29Program *>(grown);
        memset(&s->programs[s->programCount], 0, sizeof(Rar29Program));
        // Counted before its code is parsed, so that initFilters also releases a program whose
        // definition fails further down.
        s->programCount++;
    } else {
        s->programs[num].execCount++;
    }
    Rar29Program &prog = s->programs[num];

    Rar29Pending f;
    memset(&f, 0, sizeof f);
    f.program = num;
    uint32_t start = rarVmReadNumber(&in);
    // The start is a distance ahead of the decode position. With unpPtr at 1000, a number of 42
    // and this flag, the block starts at 1000 + 42 + 258 = 1300.
    if (flags & 0x40)
        start += 258;
    f.blockStart = (start + s->unpPtr) & MASK;
    if (flags & 0x20) {
        f.blockLength = rarVmReadNumber(&in);
        prog.oldLength = f.blockLength;
    } else {
        f.blockLength = prog.oldLength;
    }
    /* a block the machine's memory cannot hold is damage */
    if (f.blockLength > RARVM_MEMSIZE)
        return false;
    // Compares the start with the room left before decoding reaches unwritten bytes. With unpPtr
    // 1000, wrPtr 1500 and start 600, the room is 500 and the block falls at 1600, a position that
    // still holds old bytes waiting to be written. Equal pointers mean nothing is waiting, so the
    // flag stays off.
    f.nextWindow = s->wrPtr != s->unpPtr && ((s->wrPtr - s->unpPtr) & MASK) <= start;
    // Default register values; the stream can replace any of them through the mask below. Register
    // 6 is set again in runFilter, when the output position is known.
    f.initR[3] = RARVM_GLOBALADDR;
    f.initR[4] = f.blockLength;
    f.initR[5] = prog.execCount;
    if (flags & 0x10) {
        // One bit per register, the lowest for register 0; the values follow in register order.
        unsigned mask = rarVmGetBits(&in) >> 9;
        rarVmAddBits(&in, 7);
        for (unsigned r = 0; r < 7; r++)
            if (mask & (1u << r))
                f.initR[r] = rarVmReadNumber(&in);
    }
    // Only the first use of a program carries its code; later filters go straight on to their own
    // data.
    if (isNew) {
        uint32_t size = rarVmReadNumber(&in);
        if (size == 0 || size >= 0x10000)
            return false;
        uint8_t *bytes = static_cast<uint8_t *>(FIO_malloc(size, fops));
        if (!bytes)
            return false;
        for (uint32_t i = 0; i < size; i++) {
            // The stated size can exceed what the definition holds, so reading stops near the
            // INBUF cap.
            if (in.addr + 3 >= INBUF) {
                FIO_free(bytes, fops);
                return false;
            }
            bytes[i] = static_cast<uint8_t>(rarVmGetBits(&in) >> 8);
            rarVmAddBits(&in, 8);
        }
        int ok = rarVmPrepare(bytes, size, &prog.prog, fops);
        FIO_free(bytes, fops);
        if (!ok)
            return false;
    }
    uint32_t own = 0;
    if (flags & 0x08) {
        if (in.addr + 3 >= INBUF)
            return false;
        own = rarVmReadNumber(&in);
        // The filter's own data must fit behind the fixed part of the global area.
        if (own > RARVM_GLOBALSIZE - RARVM_FIXEDGLOBALSIZE)
            return false;
    }
    // The buffer starts zeroed, so fields of the fixed part that are not filled in below read as
    // 0.
    f.globalSize = RARVM_FIXEDGLOBALSIZE + own;
    f.global = static_cast<uint8_t *>(FIO_calloc(1, f.globalSize, fops));
    if (!f.global)
        return false;
    // The fixed part starts with the seven registers at 0x00 to 0x1B, then the block length at
    // 0x1C and the run count at 0x2C. runFilter adds the output position at 0x24.
    for (unsigned r = 0; r < 7; r++)
        putLE(f.global + r * 4, f.initR[r]);
    putLE(f.global + 0x1C, f.blockLength);
    putLE(f.global + 0x2C, prog.execCount);
    for (uint32_t i = 0; i < own; i++) {
        if (in.addr + 3 >= INBUF) {
            FIO_free(f.global, fops);
            return false;
        }
        f.global[RARVM_FIXEDGLOBALSIZE + i] = static_cast<uint8_t>(rarVmGetBits(&in) >> 8);
        rarVmAddBits(&in, 8);
    }
    void *grown = FIO_realloc(s->pending, (s->pendingCount + 1) * sizeof(Rar29Pending), fops);
    if (!grown) {
        FIO_free(f.global, fops);
        return false;
    }
    s->pending = static_cast<Rar29Pending *>(grown);
    // Ownership of f.global passes to the array here; until this point each failure has to free
    // it.
    s->pending[s->pendingCount++] = f;
    return true;
}

/* The next byte of a filter definition, from the LZ bits or the PPMd model: -1 when the
 * input ends (in a PPMd block that is damage, left in s->error). */
int codeByte(Ctx &c, bool ppm)
{
    Rar29State *s = c.s;
    if (ppm) {
        int b = rarPpmdDecodeChar(s->ppmd);
        // Setting the error makes rarUnpack29 return it without a final write. The LZ path below
        // sets none, so there the entry just ends and is judged by its size.
        if (b < 0)
            s->error = AERR_BAD_DATA;
        return b;
    }
    RarBits &in = s->in;
    if (in.addr > s->readBorder && !readBuf(c))
        return -1;
    return static_cast<int>(rarBitsRead(&in, 8));
}

/* A definition's flags byte, code length and code bytes: false ends the entry. */
bool readFilter(Ctx &c, bool ppm)
{
    int flags = codeByte(c, ppm);
    if (flags < 0)
        return false;
    // The low three flag bits give lengths 1 to 6 directly. A result of 7 means one more byte plus
    // 7, so a byte of 10 gives 17. A result of 8 means two bytes, high one first, so 0x01 and 0x2C
    // give 300.
    uint32_t length = (static_cast<unsigned>(flags) & 7) + 1;
    if (length >= 7) {
        int hi = codeByte(c, ppm);
        int lo = hi < 0 || length == 7 ? 0 : codeByte(c, ppm);
        if (hi < 0 || lo < 0)
            return false;
        length = length == 7 ? static_cast<uint32_t>(hi) + 7
                             : static_cast<uint32_t>(hi) * 256 + static_cast<uint32_t>(lo);
    }
    // Only the two-byte form can produce 0.
    if (length == 0)
        return false;
    uint8_t *code = static_cast<uint8_t *>(FIO_malloc(length, c.fops));
    if (!code)
        return false;
    bool ok = true;
    for (uint32_t i = 0; ok && i < length; i++) {
        int b = codeByte(c, ppm);
        ok = b >= 0;
        code[i] = static_cast<uint8_t>(b);
    }
    // LZ bits can be read past the end of the input without codeByte failing, so the position is
    // checked before the bytes are used as a definition.
    ok = ok && c.s->in.addr <= c.s->in.readTop &&
         addFilter(c, static_cast<unsigned>(flags), code, length);
    FIO_free(code, c.fops);
    return ok;
}

/* ---- output ---- */

/* Writes decoded bytes while the entry's total is below its size; counts them all. */
bool writeData(Ctx &c, const uint8_t *data, uint32_t n)
{
    Rar29State *s = c.s;
    uint64_t size = c.st->unpSize;
    // With a size of 1000, 900 bytes written and n = 300, 100 bytes go out and the count becomes
    // 1200. A count above the size is what stops the main loop.
    if (s->written < size) {
        uint64_t room = size - s->written;
        uint32_t part = n < room ? n : static_cast<uint32_t>(room);
        int rc = rarWriteOut(c.st, data, part, c.st->solid);
        if (rc != AERR_OK) {
            s->error = rc;
            s->written += n;
            return false;
        }
    }
    s->written += n;
    return true;
}

// Equal positions mean an empty area, not a full window; an end below the start means the area
// wraps and goes out in two parts.
bool writeArea(Ctx &c, uint32_t from, uint32_t to)
{
    uint8_t *w = c.s->window;
    if (to < from)
        return writeData(c, w + from, RAR29_WINDOW - from) && writeData(c, w, to);
    return to == from || writeData(c, w + from, to - from);
}

/* Runs one pending filter over what the machine's memory holds: the filtered bytes. */
void runFilter(Ctx &c, Rar29Pending &f, const uint8_t **out, uint32_t *outLen)
{
    // The caller must have put the block at address 0 of the machine's memory. The result points
    // into that same memory, so it has to be written or moved before the next run.
    Rar29State *s = c.s;
    RarVm *vm = s->vm;
    Rar29Program &prog = s->programs[f.program];
    uint8_t *global = vm->mem + RARVM_GLOBALADDR;
    // The number of bytes output so far is the block's offset in the entry; the program sees its
    // low 32 bits here and at global offset 0x24.
    f.initR[6] = static_cast<uint32_t>(s->written);
    memset(global, 0, RARVM_GLOBALSIZE);
    uint32_t gsize = f.globalSize < RARVM_GLOBALSIZE ? f.globalSize : RARVM_GLOBALSIZE;
    memcpy(global, f.global, gsize);
    // Data kept from the previous run is copied after the filter's own data and so replaces it
    // where both exist.
    if (prog.carriedSize > 0) {
        uint32_t carry = prog.carriedSize;
        if (carry > RARVM_GLOBALSIZE - RARVM_FIXEDGLOBALSIZE)
            carry = RARVM_GLOBALSIZE - RARVM_FIXEDGLOBALSIZE;
        memcpy(global + RARVM_FIXEDGLOBALSIZE, prog.carried, carry);
        if (RARVM_FIXEDGLOBALSIZE + carry > gsize)
            gsize = RARVM_FIXEDGLOBALSIZE + carry;
    }
    putLE(global + 0x24, static_cast<uint32_t>(s->written));
    putLE(global + 0x28, 0);
    // Static data goes directly behind the globals and is cut off where the global area ends.
    if (prog.prog.staticSize > 0 && gsize < RARVM_GLOBALSIZE) {
        uint32_t n = prog.prog.staticSize;
        if (n > RARVM_GLOBALSIZE - gsize)
            n = RARVM_GLOBALSIZE - gsize;
        memcpy(global + gsize, prog.prog.staticData, n);
    }
    rarVmExecute(vm, &prog.prog, f.initR);
    // The program reports its result by changing these two words. Left alone they hold 0 and the
    // block length, which means the block was filtered in place.
    uint32_t start = getDwordLE(global + 0x20) & RARVM_MEMMASK;
    uint32_t length = getDwordLE(global + 0x1C) & RARVM_MEMMASK;
    // A result that does not fit in the machine's memory counts as empty output.
    if (start + length >= RARVM_MEMSIZE)
        start = length = 0;
    *out = vm->mem + start;
    *outLen = length;
    // The word at 0x30 says how many bytes behind the fixed part are to be kept for the program's
    // next run.
    uint32_t keep = getDwordLE(global + 0x30);
    if (keep > RARVM_GLOBALSIZE - RARVM_FIXEDGLOBALSIZE)
        keep = RARVM_GLOBALSIZE - RARVM_FIXEDGLOBALSIZE;
    FIO_free(prog.carried, c.fops);
    prog.carried = nullptr;
    prog.carriedSize = 0;
    if (keep > 0) {
        prog.carried = static_cast<uint8_t *>(FIO_malloc(keep, c.fops));
        if (prog.carried) {
            memcpy(prog.carried, global + RARVM_FIXEDGLOBALSIZE, keep);
            prog.carriedSize = keep;
        }
    }
}

// Closes the gaps in place and keeps the order, on which both the scan in writeBuf and the
// chaining of filters depend.
void dropDone(Rar29State *s, const ArchiveFileOps *fops)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s->pendingCount; i++) {
        if (s->pending[i].done)
            FIO_free(s->pending[i].global, fops);
        else
            s->pending[kept++] = s->pending[i];
    }
    s->pendingCount = kept;
}

/* Writes the window from the write position to the decode position, running the pending
 * filters whose blocks are complete; a block not yet decoded holds the rest back. */
void writeBuf(Ctx &c)
{
    Rar29State *s = c.s;
    uint32_t border = s->wrPtr;
    // Decoded bytes not yet written, counted from border; it is recomputed each time border moves.
    uint32_t size = (s->unpPtr - border) & MASK;
    for (uint32_t i = 0; i < s->pendingCount && s->error == AERR_OK; i++) {
        Rar29Pending &f = s->pending[i];
        if (f.done)
            continue;
        // The block belongs to data decoded after this write, so it is passed over once and
        // considered from the next call on.
        if (f.nextWindow) {
            f.nextWindow = false;
            continue;
        }
        uint32_t start = f.blockStart, length = f.blockLength;
        // The block starts beyond what has been decoded so far.
        if (((start - border) & MASK) >= size)
            continue;
        // Bytes in front of the block have no filter and go out unchanged.
        if (border != start) {
            if (!writeArea(c, border, start))
                break;
            border = start;
            size = (s->unpPtr - border) & MASK;
        }
        // With wrPtr 0, unpPtr 5000 and a block of 2000 bytes at 4000, bytes 0 to 3999 are written
        // and wrPtr stops at 4000. The next call resumes there, and the later filters lose their
        // nextWindow mark because the unwritten data now begins at this block.
        if (length > size) {
            for (uint32_t j = i; j < s->pendingCount; j++)
                s->pending[j].nextWindow = false;
            s->wrPtr = border;
            dropDone(s, c.fops);
            return;
        }
        uint32_t end = (start + length) & MASK;
        /* the block may wrap around the window's end; its length is at most the machine's */
        if (length <= RAR29_WINDOW - start) {
            // The filter works on a copy, because later matches must find the unfiltered bytes in
            // the window. The machine exists here, since addFilter creates it before it queues
            // anything, and it also limits the length to the machine's memory.
            memcpy(s->vm->mem, s->window + start, length);
        } else {
            uint32_t first = RAR29_WINDOW - start;
            memcpy(s->vm->mem, s->window + start, first);
            memcpy(s->vm->mem + first, s->window, end);
        }
        const uint8_t *data = nullptr;
        uint32_t dataLen = 0;
        runFilter(c, f, &data, &dataLen);
        f.done = true;
        // Filters that follow for the same start, with a length equal to the last output, run on
        // that output before anything is written. The inner i++ keeps the outer loop from visiting
        // them again.
        while (i + 1 < s->pendingCount) {
            Rar29Pending &g = s->pending[i + 1];
            if (g.done || g.blockStart != start || g.blockLength != dataLen || g.nextWindow)
                break;
            // Source and target are both in the machine's memory and may overlap.
            memmove(s->vm->mem, data, dataLen);
            runFilter(c, g, &data, &dataLen);
            g.done = true;
            i++;
        }
        if (!writeData(c, data, dataLen))
            break;
        // Moves on by the block's length in the window, even if the filter returned more or fewer
        // bytes.
        border = end;
        size = (s->unpPtr - border) & MASK;
    }
    dropDone(s, c.fops);
    if (s->error == AERR_OK)
        writeArea(c, border, s->unpPtr);
    s->wrPtr = s->unpPtr;
}

/* ---- LZ ---- */

bool readTables(Ctx &c)
{
    Rar29State *s = c.s;
    RarBits &in = s->in;
    if (in.addr + 25 > in.readTop && !readBuf(c))
        return false;
    // Block headers start on a byte boundary.
    if (in.bit)
        rarBitsSkip(&in, 8 - in.bit);
    unsigned head = rarBitsPeek(&in);
    // The header is only peeked at, so rarPpmdInit receives this same byte again through
    // ppmGetByte.
    if (head & 0x8000) {
        s->ppmBlock = true;
        // The decoder is created for the first PPMd block and then kept until rarFree29.
        if (!s->ppmd) {
            s->ppmd = rarPpmdNew(c.fops);
            if (!s->ppmd)
                return false;
        }
        return rarPpmdInit(s->ppmd, ppmGetByte, s, &s->escChar) == 1;
    }
    s->ppmBlock = false;
    s->prevLowDist = 0;
    s->lowDistRepeat = 0;
    // A clear bit makes the new lengths absolute, as they are then added to zeros.
    if (!(head & 0x4000))
        memset(s->oldTable, 0, sizeof s->oldTable);
    rarBitsSkip(&in, 2);
    uint8_t lengths[BC];
    for (unsigned i = 0; i < BC; i++) {
        unsigned len = rarBitsRead(&in, 4);
        // 15 is an escape: a following 0 means a real length of 15, any other value n stands for n
        // + 2 zero lengths. So 15 then 3 gives five zeros.
        if (len == 15) {
            unsigned zeros = rarBitsRead(&in, 4);
            if (zeros == 0) {
                lengths[i] = 15;
            } else {
                for (zeros += 2; zeros > 0 && i < BC; zeros--)
                    lengths[i++] = 0;
                // Makes up for the loop's own increment.
                i--;
            }
        } else {
            lengths[i] = static_cast<uint8_t>(len);
        }
    }
    rarMakeTable(&s->bd, lengths, BC);
    uint8_t table[TABLE_SIZE];
    for (unsigned i = 0; i < TABLE_SIZE;) {
        if (in.addr + 5 > in.readTop && !readBuf(c))
            return false;
        unsigned sym = rarDecodeSymbol(&in, &s->bd);
        if (sym < 16) {
            // The sum wraps at 16: an old length of 14 and a symbol of 3 give 1.
            table[i] = static_cast<uint8_t>((sym + s->oldTable[i]) & 0xF);
            i++;
        } else if (sym < 18) {
            // Symbol 16 repeats the previous length 3 to 10 times, 17 does so 11 to 138 times; 18
            // and 19 use the same counts for zeros.
            unsigned n = sym == 16 ? rarBitsRead(&in, 3) + 3 : rarBitsRead(&in, 7) + 11;
            // There is no previous length to repeat at the first position.
            if (i == 0)
                return false;
            for (; n > 0 && i < TABLE_SIZE; n--, i++)
                table[i] = table[i - 1];
        } else {
            unsigned n = sym == 18 ? rarBitsRead(&in, 3) + 3 : rarBitsRead(&in, 7) + 11;
            for (; n > 0 && i < TABLE_SIZE; n--)
                table[i++] = 0;
        }
    }
    s->tablesRead = true;
    // The bit reads above do not report running out of input, so lengths made from bits past the
    // end are rejected here.
    if (in.addr > in.readTop)
        return false;
    rarMakeTable(&s->ld, table, NC);
    rarMakeTable(&s->dd, table + NC, DC);
    rarMakeTable(&s->ldd, table + NC + DC, LDC);
    rarMakeTable(&s->rd, table + NC + DC + LDC, RC);
    // Saved only after success, as the base for the next block's differences.
    memcpy(s->oldTable, table, sizeof s->oldTable);
    return true;
}

// Copies byte by byte because source and target may overlap: after "ab", distance 2 and length 5
// append "ababa". Both positions are masked, so no distance leads outside the window.
void copyString(Rar29State *s, uint32_t length, uint32_t distance)
{
    uint32_t p = s->unpPtr;
    uint8_t *w = s->window;
    for (; length > 0; length--, p = (p + 1) & MASK)
        w[p] = w[(p - distance) & MASK];
    s->unpPtr = p;
}

void insertOldDist(Rar29State *s, uint32_t distance)
{
    s->oldDist[3] = s->oldDist[2];
    s->oldDist[2] = s->oldDist[1];
    s->oldDist[1] = s->oldDist[0];
    s->oldDist[0] = distance;
}

/* The end-of-block code: false ends the entry (end of file, or new tables that fail). */
bool readEndOfBlock(Ctx &c)
{
    Rar29State *s = c.s;
    unsigned head = rarBitsPeek(&s->in);
    bool newTable, newFile = false;
    // A 1 bit means new tables within the same file. Otherwise the file ends, and the second bit
    // says whether the next solid entry has to read new tables.
    if (head & 0x8000) {
        newTable = true;
        rarBitsSkip(&s->in, 1);
    } else {
        newFile = true;
        newTable = (head & 0x4000) != 0;
        rarBitsSkip(&s->in, 2);
    }
    s->tablesRead = !newTable;
    if (newFile) {
        s->endOfFile = true;
        return false;
    }
    return readTables(c);
}

/* One LZ symbol: false ends the entry. */
bool lzSymbol(Ctx &c)
{
    Rar29State *s = c.s;
    RarBits &in = s->in;
    unsigned sym = rarDecodeSymbol(&in, &s->ld);
    if (sym < 256) {
        s->window[s->unpPtr] = static_cast<uint8_t>(sym);
        s->unpPtr = (s->unpPtr + 1) & MASK;
        return true;
    }
    if (sym >= 271) {
        unsigned slot = sym - 271;
        if (slot >= 28)
            slot = 0;
        unsigned length = rarReadLength(&in, slot, 3);
        unsigned dslot = rarDecodeSymbol(&in, &s->dd);
        if (dslot >= DC)
            dslot = 0;
        uint32_t distance = kDist.base[dslot] + 1;
        unsigned b = kDist.bits[dslot];
        if (b > 0) {
            // From slot 10 on there are at least 4 extra bits. The low four come from their own
            // Huffman table, and those above them are read raw.
            if (dslot > 9) {
                // Takes the top b - 4 bits of the 16 peeked: for b = 6 the shift by 14 leaves 2
                // bits, which then go above the low four.
                if (b > 4)
                    distance += (rarBitsPeek(&in) >> (20 - b)) << 4, rarBitsSkip(&in, b - 4);
                if (s->lowDistRepeat > 0) {
                    s->lowDistRepeat--;
                    distance += s->prevLowDist;
                } else {
                    unsigned low = rarDecodeSymbol(&in, &s->ldd);
                    // 16 is no value but a run: this distance and the next 15 reuse the previous
                    // low bits.
                    if (low == 16) {
                        s->lowDistRepeat = 15;
                        distance += s->prevLowDist;
                    } else {
                        distance += low;
                        s->prevLowDist = low;
                    }
                }
            } else {
                distance += rarBitsRead(&in, b);
            }
        }
        // Depends on the finished distance, so it can only be added here.
        length += rarFarBonus(distance);
        insertOldDist(s, distance);
        s->lastDist = distance;
        s->lastLength = length;
        copyString(s, length, distance);
        return true;
    }
    if (sym == 256)
        return readEndOfBlock(c);
    if (sym == 257)
        return readFilter(c, false);
    if (sym == 258) {
        // Before the first match there is nothing to repeat, and the symbol has no effect.
        if (s->lastLength != 0)
            copyString(s, s->lastLength, s->lastDist);
        return true;
    }
    if (sym < 263) {
        // Symbols 259 to 262 pick one of the four recent distances and move it to the front:
        // picking index 2 of a, b, c, d leaves c, a, b, d.
        unsigned n = sym - 259;
        uint32_t distance = s->oldDist[n];
        for (; n > 0; n--)
            s->oldDist[n] = s->oldDist[n - 1];
        s->oldDist[0] = distance;
        unsigned slot = rarDecodeSymbol(&in, &s->rd);
        if (slot >= RC)
            slot = 0;
        unsigned length = rarReadLength(&in, slot, 2);
        s->lastDist = distance;
        s->lastLength = length;
        copyString(s, length, distance);
        return true;
    }
    // The remaining symbols, 263 to 270, are matches with a fixed length of 2.
    unsigned slot = sym - 263;
    uint32_t distance = rarReadShortDistance(&in, slot);
    insertOldDist(s, distance);
    s->lastDist = distance;
    s->lastLength = 2;
    copyString(s, 2, distance);
    return true;
}

/* One PPMd step: false ends the entry. */
bool ppmSymbol(Ctx &c)
{
    Rar29State *s = c.s;
    int ch = rarPpmdDecodeChar(s->ppmd);
    if (ch < 0) {
        if (ch == -1)
            rarPpmdCleanUp(s->ppmd);
        // Keeps a following solid entry from going on with this model. No error is set, so
        // rarUnpack29 still writes what was decoded and judges the entry by its size.
        s->ppmBlock = false;
        return false;
    }
    // The escape character announces a command byte. Values without a case below fall through and
    // output the escape character itself as a literal.
    if (ch == s->escChar) {
        int next = codeByte(c, true);
        if (next < 0)
            return false;
        switch (next) {
        case 0:
            return readTables(c);
        case 2:
            s->endOfFile = true;
            return false;
        case 3:
            return readFilter(c, true);
        // Three distance bytes, highest first, then a length byte: 0, 1, 0 and 8 copy 40 bytes
        // from distance 258.
        case 4: {
            uint32_t distance = 0;
            int b = 0;
            for (int i = 0; i < 3 && b >= 0; i++) {
                b = codeByte(c, true);
                distance = (distance << 8) | static_cast<uint32_t>(b & 0xFF);
            }
            int length = b < 0 ? -1 : codeByte(c, true);
            if (length < 0)
                return false;
            copyString(s, static_cast<uint32_t>(length) + 32, distance + 2);
            return true;
        }
        // A run of the last byte, 4 to 259 long.
        case 5: {
            int length = codeByte(c, true);
            if (length < 0)
                return false;
            copyString(s, static_cast<uint32_t>(length) + 4, 1);
            return true;
        }
        default:
            break;
        }
    }
    s->window[s->unpPtr] = static_cast<uint8_t>(ch);
    s->unpPtr = (s->unpPtr + 1) & MASK;
    return true;
}

bool create29(RarState *st)
{
    const ArchiveFileOps *fops = st->common.fops;
    Rar29State *s = static_cast<Rar29State *>(FIO_calloc(1, sizeof(Rar29State), fops));
    if (!s)
        return false;
    // Attached before the buffers are allocated, so that rarFree29 can release a partly built
    // state.
    st->state29 = s;
    s->window = static_cast<uint8_t *>(FIO_calloc(1, RAR29_WINDOW, fops));
    s->inBuf = static_cast<uint8_t *>(FIO_calloc(1, INBUF, fops));
    s->escChar = 2;
    return s->window && s->inBuf;
}

} // namespace

// Also handles a state with missing buffers, and clears the pointer so that a second call does
// nothing.
void rarFree29(RarState *st)
{
    Rar29State *s = st->state29;
    if (!s)
        return;
    const ArchiveFileOps *fops = st->common.fops;
    initFilters(s, fops);
    rarVmFree(s->vm);
    rarPpmdFree(s->ppmd);
    FIO_free(s->window, fops);
    FIO_free(s->inBuf, fops);
    FIO_free(s, fops);
    st->state29 = nullptr;
}

int rarUnpack29(RarState *st, bool solid)
{
    if (!st->state29 && !create29(st))
        return AERR_MEMORY;
    Rar29State *s = st->state29;
    // Catches a state left by an earlier call whose buffer allocation failed, since create29 is
    // not run again for it.
    if (!s->window || !s->inBuf)
        return AERR_MEMORY;
    if (st->packedLeft == 0)
        return AERR_OPEN;
    Ctx c = {st, s, st->common.fops};
    // ppmGetByte gets only the state pointer and finds the archive through this one.
    s->owner = st;
    s->in.buf = s->inBuf;
    // Each entry has its own packed data, so leftover input is dropped even in a solid archive.
    s->in.addr = s->in.bit = s->in.readTop = 0;
    s->readBorder = 0;
    s->inputEnd = false;
    s->written = 0;
    s->endOfFile = false;
    s->error = AERR_OK;
    if (!solid) {
        s->tablesRead = false;
        memset(s->oldDist, 0, sizeof s->oldDist);
        s->lastDist = s->lastLength = 0;
        s->lowDistRepeat = s->prevLowDist = 0;
        memset(s->oldTable, 0, sizeof s->oldTable);
        s->unpPtr = s->wrPtr = 0;
        s->escChar = 2;
        s->ppmBlock = false;
        initFilters(s, c.fops);
    }
    // A solid entry skips reading tables if the previous one ended with its tables still in force.
    if (readBuf(c) && ((solid && s->tablesRead) || readTables(c))) {
        for (;;) {
            s->unpPtr &= MASK;
            if (s->in.addr > s->readBorder && !readBuf(c))
                break;
            // Writes once fewer than 260 positions are free before decoding reaches unwritten
            // bytes. Equal pointers mean that nothing is waiting.
            if (((s->wrPtr - s->unpPtr) & MASK) < 260 && s->wrPtr != s->unpPtr) {
                writeBuf(c);
                if (s->error != AERR_OK || s->written > st->unpSize)
                    break;
            }
            if (s->inputEnd)
                break;
            if (!(s->ppmBlock ? ppmSymbol(c) : lzSymbol(c)))
                break;
        }
    }
    // Writes what is left after the last symbol. A filter whose block never became complete holds
    // its bytes back, which then shows as a short entry below.
    if (s->error == AERR_OK)
        writeBuf(c);
    if (s->error != AERR_OK)
        return s->error;
    /* an entry that stops short of its size (damaged tables or filters, input used up) */
    return s->written < st->unpSize ? AERR_BAD_DATA : AERR_OK;
}
