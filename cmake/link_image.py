#!/usr/bin/env python3
"""Links a firmware image the way every image of this build is linked.

  link_image.py LLD_LINK LLVM_NM lld-link-argument...

1. The code is laid out object by object, each object's functions in the order of its symbol
   table, all ahead of the objects' empty default code sections. clang gives every object such a
   section, 4-byte aligned; left between the objects, its alignment pads the code by up to three
   bytes at every object. The order goes to the linker as IMAGE.order, beside the image.
2. lld-link links the image with the arguments given (the objects are those ending in .obj).
3. The headers move up behind the DOS header (compact_pe_headers.py).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compact_pe_headers  # noqa: E402


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    lld_link, nm, arguments = sys.argv[1], sys.argv[2], sys.argv[3:]
    outputs = [a[len("/out:"):] for a in arguments if a.lower().startswith("/out:")]
    objects = [a for a in arguments if a.endswith(".obj")]
    if len(outputs) != 1 or not objects:
        sys.exit("link_image: give one /out: and the objects")
    image = outputs[0]

    functions = []
    for obj in objects:
        listing = subprocess.run([nm, "--defined-only", "--no-sort", obj], check=True, capture_output=True, text=True)
        for line in listing.stdout.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] in ("t", "T") and fields[2] not in functions:
                functions.append(fields[2])
    order = image + ".order"
    with open(order, "w") as f:
        f.write("\n".join(functions) + "\n")

    # LNK4037: a name of the order that has no section of its own, such as memcpy, which is another
    # name of MemoryCopy; it has nothing to place.
    link = subprocess.run([lld_link, *arguments, f"/order:@{order}", "/ignore:4037"])
    if link.returncode != 0:
        sys.exit(link.returncode)
    compact_pe_headers.compact(image)


if __name__ == "__main__":
    main()
