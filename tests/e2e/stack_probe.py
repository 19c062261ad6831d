# How deep each firmware thread of a running vyxel-sim has gone into its stack, measured below the
# thread's entry function: the simulator paints every thread's host stack (0xA5) when it creates
# it, and the host stack also holds the C library's thread block above the entry, which the
# simulator's own high-water mark (top's "Stack Min") counts in. Compare the figure with the
# thread's size in the service table (MatterSrv: 8192 bytes). The simulation builds for 32-bit x86
# and the chip for Thumb-2, both ILP32: a close estimate, not the chip's own figure.
#
#   gdb -p "$(pidof vyxel-sim)" -batch -x tests/e2e/stack_probe.py
import gdb

inferior = gdb.selected_inferior()
regions = []
with open("/proc/%d/maps" % inferior.pid) as maps:
    for line in maps:
        low, high = (int(x, 16) for x in line.split()[0].split("-"))
        regions.append((low, high))

for thread in inferior.threads():
    thread.switch()
    frame = gdb.newest_frame()
    names = []
    entry = None
    while frame is not None:
        names.append(frame.name() or "?")
        older = frame.older()
        if older is not None and (older.name() or "").endswith("RunTask"):
            entry = frame
            break
        frame = older
    if entry is None:
        continue  # not a firmware thread
    top = int(entry.older().read_register("esp")) & 0xFFFFFFFF
    low = next(a for a, b in regions if a <= top < b)
    stack = inferior.read_memory(low, top - low).tobytes()
    untouched = 0
    while untouched + 4 <= len(stack) and stack[untouched:untouched + 4] == b"\xa5\xa5\xa5\xa5":
        untouched += 4
    body = names[-2] if len(names) > 1 else names[-1]
    print("%-40s %6d bytes used below the thread's entry" % (body[:40], top - (low + untouched)))
