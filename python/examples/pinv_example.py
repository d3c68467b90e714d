#!/usr/bin/env python3
"""Reads an image, shows it with its dummy pixels masked, combines it with its own point
inversion through the beam centre (as vorn_pinv does) and writes the result.

    python3 pinv_example.py INPUT.qmr [OUTPUT.qmr] [--image N]

Pictures of the input and of the result (log scale, dummies in grey) are written beside
OUTPUT as PNG files where matplotlib is installed; without it the example only reports.
"""

import argparse
import pathlib

import numpy as np

import vorn


def picture(image, title, path):
    """The image in log scale with its dummies masked; False without matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.colors import LogNorm
    except ImportError:
        return False
    masked = image.masked()
    positive = masked[masked > 0]
    fig, ax = plt.subplots(figsize=(6, 5))
    cmap = plt.get_cmap("inferno").copy()
    cmap.set_bad("0.6")  # masked (dummy) pixels
    shown = ax.imshow(np.ma.masked_less_equal(masked, 0), origin="lower", cmap=cmap,
                      norm=LogNorm(vmin=positive.min(), vmax=positive.max()))
    ax.set_title(title)
    ax.set_xlabel("coordinate 1 (pixel)")
    ax.set_ylabel("coordinate 2 (pixel)")
    fig.colorbar(shown, ax=ax)
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", type=pathlib.Path)
    parser.add_argument("output", type=pathlib.Path, nargs="?", default=pathlib.Path("pinv.qmr"))
    parser.add_argument("--image", type=int, default=None, help="image number (the first one)")
    args = parser.parse_args()

    with vorn.open(args.input) as f:
        print(f"{args.input}: images {f.images}")
        image = f.image(args.image)
    header = image.header
    dummies = image.dummies()
    print(f"image {image.number}: {image.data.shape[1]} x {image.data.shape[0]} pixels, "
          f"beam centre {header.float('Center_1'):g} {header.float('Center_2'):g}, "
          f"{dummies.sum()} dummy pixels ({header.get('Dummy', 'no dummy')})")

    # The image with its own point inversion: each pixel becomes the mean of the image and its
    # mirror image through the beam centre, so pixels hidden on one side are filled from the
    # other. Any option of vorn_pinv can be given, e.g. vorn.pinv(image, image, i2fac=1.1).
    result = vorn.pinv(image, image)
    print(f"after the point inversion: {result.dummies().sum()} dummy pixels")

    number = vorn.write(args.output, result)
    print(f"written: {args.output}, image {number}")

    base = args.output.with_suffix("")
    if picture(image, f"{args.input.name}, image {image.number}", f"{base}-input.png"):
        picture(result, "point inversion", f"{base}-pinv.png")
        print(f"pictures: {base}-input.png, {base}-pinv.png")
    else:
        print("(matplotlib is not installed: no pictures)")


if __name__ == "__main__":
    main()
