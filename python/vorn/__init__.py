"""Read, write and combine detector images of qmr files with numpy.

The module works through the same C++ libraries as the programs of the suite, with their
reading rules: general block, compression, byte orders, raster configurations and expressions
with units in header values.

Formats read (vorn.open, vorn.read), told by the file's content, not its name:

- qmr files, also compressed as a whole: gzip (.gz) or compress (.Z) names are decompressed;
  arrays inside a file may be gzip or zlib compressed;
- BSL files: a header file naming its binary data files, one image per frame;
- HDF5 and NeXus files: image stacks of shape (frames, rows, columns) or single images, the
  NeXus default data of a detector's master file with its external links to the data files
  (gzip, LZ4 and bitshuffle/LZ4 frames), and the NeXus files the programs of the suite write;
  "FILE::OBJECT" names a dataset or group inside a file.

vorn.write writes qmr files.

    import vorn
    with vorn.open("sample.qmr") as f:
        img = f.image(1)                  # data: float32 array of shape (Dim_2, Dim_1)
        center = img.header.float("Center_1")
    out = vorn.pinv(img, img)             # the point inversion of vorn_pinv
    vorn.write("out.qmr", out.data, out.header, variance=out.variance)

Failures of the libraries raise vorn.Error (an OSError; vorn.BadValue, also a ValueError,
where the failure is about values) with the name of the library's status and its messages.
"""

import numbers as _numbers
import os as _os
import warnings as _warnings

import numpy as _np

from . import _core

__version__ = _core.__version__

__all__ = [
    "BadValue",
    "Error",
    "File",
    "Header",
    "Image",
    "Center",
    "LibraryWarning",
    "find_center",
    "open",
    "pinv",
    "read",
    "write",
]


class Error(OSError):
    """A failure of the libraries: `status` names it, `message` holds their messages."""

    def __init__(self, status, message=""):
        super().__init__(status, message)
        # Not a system error number: the library's status is in `status`.
        self.errno = None
        self.strerror = message
        self.status = status
        self.message = message

    def __str__(self):
        return f"{self.status}: {self.message}" if self.message else self.status


class BadValue(Error, ValueError):
    """A failure about values: an option, an expression, a header value, a size."""


class LibraryWarning(UserWarning):
    """Messages of the libraries from a call that succeeded."""


_core._Error = Error
_core._BadValue = BadValue
_core._LibraryWarning = LibraryWarning

_MISSING = object()


def _text(value):
    return value.decode("utf-8", "surrogateescape")


def _bytes(value):
    if isinstance(value, bytes):
        return value
    if isinstance(value, (str, _numbers.Real)) and not isinstance(value, (bool, _np.bool_)):
        return str(value).encode("utf-8", "surrogateescape")
    raise TypeError(f"a header value is a text or a number, not {type(value).__name__}")


class Header(dict):
    """The header values of an image: keys and values as the file stores them (str).

    float() and long() evaluate a value as the libraries do: expressions and units are
    accepted ("2*251.3", "172_um"); float() gives the value as a 32-bit float.
    """

    def _evaluate(self, key, default, evaluate):
        if key not in self:
            if default is _MISSING:
                raise KeyError(key)
            return default
        return evaluate(_bytes(self[key]))

    def float(self, key, default=_MISSING):
        """The value of `key` evaluated as a float expression (KeyError when it is missing)."""
        return self._evaluate(key, default, _core.eval_float)

    def long(self, key, default=_MISSING):
        """The value of `key` evaluated as a 32-bit integer expression."""
        return self._evaluate(key, default, _core.eval_long)

    def copy(self):
        return Header(self)


class Image:
    """An image: `data` (a numpy array of shape (Dim_2, Dim_1)), its `header` and its
    `variance` (an array of the same shape, or None). `number` and `chain` tell where it was
    read from (None for an image made in memory)."""

    __slots__ = ("data", "header", "variance", "number", "chain")

    def __init__(self, data, header=None, variance=None, number=None, chain=None):
        self.data = data
        self.header = Header(header or {})
        self.variance = variance
        self.number = number
        self.chain = chain

    @property
    def shape(self):
        return self.data.shape

    def dummies(self):
        """Where the pixels hold the dummy value (Dummy, within DDummy), by the libraries' rule;
        an image without a Dummy value has none. As the programs read a file, the tolerance is
        never below the one the dummy value needs."""
        dummy = self.header.float("Dummy", 0.0)
        ddummy = max(self.header.float("DDummy", 0.0), _core.ddset(dummy))
        return _core.dummy_mask(self.data, dummy, ddummy)

    def masked(self):
        """The data as a numpy masked array with the dummies masked."""
        return _np.ma.masked_array(self.data, mask=self.dummies())

    def __repr__(self):
        where = f" {self.number} of chain {self.chain}" if self.number is not None else ""
        var = ", with variance" if self.variance is not None else ""
        return f"<vorn.Image{where}: {self.data.dtype} {self.data.shape}{var}>"


class Block:
    """One block of a file as the library lists it."""

    __slots__ = ("chain", "number", "dim", "datatype", "byteorder", "compression",
                 "header_size", "binary_size", "truncated", "keys")

    def __init__(self, entry):
        (self.chain, self.number, dim, self.datatype, self.byteorder, self.compression,
         self.header_size, self.binary_size, self.truncated, keys) = entry
        self.dim = tuple(dim)
        self.keys = [_text(k) for k in keys]

    def __repr__(self):
        return (f"<vorn.Block chain {self.chain} image {self.number}: "
                f"{'x'.join(map(str, self.dim)) or '-'} {self.datatype or '-'}>")


_DTYPES = {
    _np.dtype(_np.float32): _core.MFloat,
    _np.dtype(_np.float64): _core.MDouble,
    _np.dtype(_np.int16): _core.MShort,
    _np.dtype(_np.uint16): _core.MUnsignedShort,
    _np.dtype(_np.int32): _core.MInteger,
}


def _machine_type(dtype):
    if isinstance(dtype, str) and dtype == "stored":
        return 0
    try:
        return _DTYPES[_np.dtype(dtype)]
    except (KeyError, TypeError):
        raise ValueError(
            "dtype is float32, float64, int16, uint16, int32 or \"stored\"") from None


class File:
    """A file opened for reading, a context manager: qmr (also .gz or .Z compressed), BSL, or
    HDF5/NeXus (the frames of an image stack are its images, numbered from 1; "FILE::OBJECT"
    names a dataset or group inside a file).

    `chains` maps each chain to its image numbers (1: the images, -1: their variances),
    `images` lists the image numbers, `general` is the header of the general block (None
    without one); image(n) reads image n with its header and variance.
    """

    def __init__(self, path):
        self.path = path
        self._stream = _core.Stream(_os.fsencode(path))
        self._blocks = None
        self.damage = None

    @property
    def closed(self):
        return self._stream.closed

    def close(self):
        self._stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def blocks(self):
        """The blocks of the file, in the order the library lists them."""
        if self._blocks is None:
            entries, damage, messages = self._stream.blocks()
            self._blocks = [Block(e) for e in entries]
            if damage:
                # The blocks listed can be read; the file is damaged after them.
                self.damage = damage
                _warnings.warn(f"{self.path}: {damage}: {_text(messages)}".rstrip(),
                               LibraryWarning, stacklevel=3)
        return self._blocks

    @property
    def chains(self):
        chains = {}
        for b in self.blocks:
            if b.chain != 0:
                chains.setdefault(b.chain, []).append(b.number)
        return {c: sorted(n) for c, n in chains.items()}

    @property
    def images(self):
        return self.chains.get(1, [])

    def _block(self, number, chain):
        for b in self.blocks:
            if b.chain == chain and b.number == number:
                return b
        return None

    def _header_of(self, number, chain, keys):
        values = self._stream.values(number, chain, [k.encode("utf-8", "surrogateescape")
                                                     for k in keys])
        return Header((k, _text(v)) for k, v in zip(keys, values) if v is not None)

    @property
    def general(self):
        block = self._block(0, 0)
        return self._header_of(0, 0, block.keys) if block is not None else None

    def header(self, number=None, chain=1):
        """The header of an image: the values of the general block that the image does not
        override (not the keys of the format, "QMR_..."), then the image's own values."""
        if number is None:
            number = self._first(chain)
        block = self._block(number, chain)
        if block is None:
            raise Error("CouldNotFindHeader", f"no image {number} in chain {chain} of {self.path}")
        keys = []
        general = self._block(0, 0)
        if general is not None and chain != 0:
            own = set(block.keys)
            keys = [k for k in general.keys if not k.startswith("QMR_") and k not in own]
        return self._header_of(number, chain, keys + block.keys)

    def _first(self, chain):
        numbers = self.chains.get(chain)
        if not numbers:
            raise Error("NoDataBlocksFound", f"no image in chain {chain} of {self.path}")
        return numbers[0]

    def image(self, number=None, chain=1, dtype=_np.float32, variance=True):
        """Image `number` (the first one when None) of `chain`: its data as `dtype` (float32;
        float64, int16, uint16, int32, or "stored" for the type the file stores), filled by the
        library directly, its header, and its variance (chain -chain) where there is one."""
        if number is None:
            number = self._first(chain)
        mtype = _machine_type(dtype)
        header = self.header(number, chain)
        data = self._stream.read(number, chain, mtype)
        var = None
        if variance and chain != 0 and self._stream.has_block(number, -chain):
            var = self._stream.read(number, -chain, mtype)
        return Image(data, header, var, number, chain)

    def __getitem__(self, number):
        return self.image(number)

    def __iter__(self):
        for number in self.images:
            yield self.image(number)

    def __len__(self):
        return len(self.images)

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<vorn.File {self.path!r} ({state})>"


def open(path):  # noqa: A001 - the module's own open, as in gzip or tarfile
    """Opens a file for reading: qmr (also .gz or .Z compressed), BSL, or HDF5/NeXus (an image
    stack, a detector's master file, or "FILE::OBJECT" for a dataset or group inside one)."""
    return File(path)


def read(path, image=None, chain=1, dtype=_np.float32, variance=True):
    """Reads one image of a file (the first one when `image` is None): qmr (also .gz or .Z
    compressed), BSL, or HDF5/NeXus ("FILE::OBJECT" for a dataset or group inside a file), as
    vorn.open reads them."""
    with File(path) as f:
        return f.image(image, chain, dtype, variance)


_BYTEORDERS = {None: "=", "LowByteFirst": "<", "HighByteFirst": ">", "little": "<", "big": ">"}


def _stored(array, byteorder, what):
    array = _np.asarray(array)
    if array.ndim == 0:
        raise ValueError(f"{what} need 1 or more dimensions")
    if array.dtype.kind not in "uif" or array.dtype.itemsize > 8 or array.dtype.kind == "f" \
            and array.dtype.itemsize < 4:
        raise TypeError(f"no qmr data type stores {what} of type {array.dtype}")
    try:
        order = _BYTEORDERS[byteorder]
    except KeyError:
        raise ValueError("byteorder is None, \"LowByteFirst\" or \"HighByteFirst\"") from None
    if array.dtype.itemsize > 1:
        array = array.astype(array.dtype.newbyteorder(order), copy=False)
    return _np.ascontiguousarray(array)


def write(path, data, header=None, variance=None, image=None, mode="new", compression=None,
          byteorder=None):
    """Writes `data` (any numeric numpy array the format stores: uint8 ... int64, float32,
    float64) as an image of `path`, with the values of `header` (a dict; the keys that describe
    the array are the library's and are left out; "History-n" lines are kept) and `variance`.

    mode "new" creates or replaces the file; "append" adds to it (creating it when missing).
    `image` is the image number (default 1, or the next after the last when appending).
    `compression`: None, "gzip" or "Z"; `byteorder`: None (the machine's), "LowByteFirst" or
    "HighByteFirst". Returns the image number.
    """
    if isinstance(data, Image):
        if header is None:
            header = data.header
        if variance is None:
            variance = data.variance
        data = data.data
    stored = _stored(data, byteorder, "arrays")
    var = None if variance is None else _stored(variance, byteorder, "variances")
    items = [(_bytes(k) if isinstance(k, str) else _bytes(str(k)), _bytes(v))
             for k, v in (header or {}).items()]
    number = 0 if image is None else int(image)
    if image is not None and not 0 < number < 2**31:
        raise ValueError("image numbers run from 1 to 2147483647")
    return _core.write(_os.fsencode(path), mode, number, items, stored, var,
                       "" if compression is None else str(compression))


# Options of the programs that apply to images in memory: name -> number of parameter words
# (0: a flag, given as True or False). Options for the output image start with "o", for the
# inputs with "i1", "i2", ...
_COMMAND_OPTIONS = {"rsys": 1, "usys": 1, "shft": 2, "var": 0, "aa": 0, "vw": 0, "pass": 0,
                    "cori": 0, "pmin": 1}
_IMAGE_OPTIONS = {"min": 1, "max": 1, "con": 1, "fac": 1, "val": 1, "err": 1, "bin": 2,
                  "ave": 0, "gna": 2, "tit": 1, "time": 1, "dim": 2, "dum": 1, "ddum": 1,
                  "off": 2, "cen": 2, "bis": 2, "pix": 2, "dis": 1, "wvl": 1, "rot": 3,
                  "ori": 1, "pro": 1, "axis": 2, "msk": 1}


# Options of vorn_center beyond those of every program: search radius, inner and outer radius
# of the annulus (pixels), and the Poisson estimate of the variances.
_CENTER_OPTIONS = {"srad": 1, "rin": 1, "rout": 1, "pois": 0, "poni": 1, "tilt": 0}
_PINV_OPTIONS = {"beam": 0, "fill": 0}


def _option_spec(name, inputs, own=None):
    if own and name in own:
        return own[name]
    if name in _COMMAND_OPTIONS:
        return _COMMAND_OPTIONS[name]
    for prefix in ["o"] + [f"i{n}" for n in range(1, inputs + 1)]:
        if name.startswith(prefix) and name[len(prefix):] in _IMAGE_OPTIONS:
            return _IMAGE_OPTIONS[name[len(prefix):]]
    raise TypeError(f"unknown option {name!r}")


def _word(value, name):
    if value is None:
        return "="
    if isinstance(value, bool):
        raise TypeError(f"option {name} takes a value, not {value}")
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (int, str, _np.integer, _np.floating)):
        return str(value)
    raise TypeError(f"option {name}: {value!r} is no number or expression")


def _option_words(options, inputs=2, own=None):
    words = []
    for name, value in options.items():
        count = _option_spec(name, inputs, own)
        if value is None:
            continue
        if count == 0:
            if not isinstance(value, (bool, _np.bool_)):
                raise TypeError(f"option {name} is a flag: True or False")
            words.append(("+" if value else "-") + name)
            continue
        values = list(value) if isinstance(value, (tuple, list)) else [value]
        if len(values) != count:
            raise TypeError(f"option {name} takes {count} value{'s' if count > 1 else ''}")
        words.append("-" + name)
        words.extend(_word(v, name) for v in values)
    return words


def _mask_of(mask, shape):
    """The invalid pixels of `mask`: an array (non-zero or masked = invalid) or the name of a
    mask image in any format the suite reads."""
    if isinstance(mask, (str, bytes, _os.PathLike)):
        mask = read(mask).masked()
    if isinstance(mask, _np.ma.MaskedArray):
        bad = _np.ma.getmaskarray(mask) | (_np.ma.getdata(mask) != 0)
    else:
        bad = _np.asarray(mask) != 0
    if bad.shape != shape:
        raise ValueError(f"the mask of shape {bad.shape} does not fit the image of shape {shape}")
    return bad


def _input(image, what, mask=None):
    if isinstance(image, Image):
        data, header, variance = image.data, image.header, image.variance
    else:
        data, header, variance = image, {}, None
    # The masked pixels of a masked array, and those of `mask`, are handed on as NaN, which
    # the programs take for invalid pixels like dummies.
    bad = None
    if isinstance(data, _np.ma.MaskedArray):
        bad = _np.ma.getmaskarray(data)
        data = _np.ma.getdata(data)
    data = _np.asarray(data)
    if data.ndim != 2:
        raise ValueError(f"{what} is not a 2-dimensional image")
    if mask is not None:
        extra = _mask_of(mask, data.shape)
        bad = extra if bad is None else bad | extra
    if bad is not None and bad.any():
        data = data.astype(_np.float64 if data.dtype == _np.float64 else _np.float32)
        data[bad] = _np.nan
    items = [(_bytes(str(k)), _bytes(v)) for k, v in header.items()]
    var = None if variance is None else _np.asarray(variance)
    return data, var, items


def _run(program, images, options, verbose, own=None, protocol_out=None, mask=None):
    """Runs the per-image function of `program` on `images` with `options` (a program of the
    suite known to the extension); returns the output image. `mask` applies to every input."""
    words = _option_words(options, len(images), own)
    inputs = [_input(image, f"image{i + 1}", mask) for i, image in enumerate(images)]
    data, header, variance, protocol = _core.run(program, inputs, words)
    if verbose:
        print(_text(protocol), end="")
    if protocol_out is not None:
        protocol_out.append(_text(protocol))
    return Image(data, Header((_text(k), _text(v)) for k, v in header), variance)


def pinv(image1, image2, verbose=False, mask=None, **options):
    """The point inversion of vorn_pinv on two images in memory (vorn.Image, or 2-dimensional
    arrays without header): the output image, with its header and variance, bit for bit as
    the program writes it for these inputs.

    Options are those of the program without their sign, with its defaults (reference system
    Center, output averaging on, input averaging off): rsys="normal", i1fac=2.0,
    i2cen=(251.3, 262.7), odum=-1, oave=False, var=True, ... Values are numbers or expressions
    ("172_um"); None in a pair keeps that value. beam=True maps image 2 through the rotation of
    every scattered ray by 180 degrees about the incident beam (tilted detectors, from the
    headers' Center, PSize, SampleDistance and DetectorRotation); fill=True keeps image 1's
    valid pixels and fills only its dummies. With `verbose` the program's protocol is printed.

    The masked pixels of numpy masked arrays are invalid pixels (as dummies), and so are the
    non-zero pixels of `mask` (an array of the images' shape, or the name of a mask image in
    any format the suite reads), in both images.
    """
    return _run("vorn.pinv", [image1, image2], options, verbose, _PINV_OPTIONS, mask=mask)


class Center:
    """The beam center that vorn.find_center found: `center` (Center_1, Center_2 as the header
    keeps them, in pixels), `sigma` (its uncertainty in pixels), `world` (the center in the
    reference system `rsys`), `measure` (the measure at the center), `residual` (the squared
    differences at the center in units of what noise alone gives: about 1 for a point
    symmetric image; None for values taken as exact), `pairs` (the pixel pairs it was taken
    over), `pairs_available` (the pairs of the annulus inside the image, valid or not), and
    `image`: the input image with the found center in its header, as vorn_center writes it.
    With tilt=True `center` is the point of normal incidence, and `rotation` (the detector
    rotations 1 and 2 in degrees, as DetectorRotation_1/2 but in degrees), `rotation_sigma`,
    `beam` (where the beam meets the detector, in pixels) and `beam_sigma` are set; without
    it they are None."""

    def __init__(self, line, image):
        # center N c1 c2 +- s1 s2 px RSYS w1 w2 measure M residual R pairs P of A
        #   [rot r1 r2 +- s1 s2 deg beam b1 b2 +- s1 s2 px]
        words = line.split()
        tilted = (len(words) == 33 and words[19] == "rot" and words[22] == "+-"
                  and words[25] == "deg" and words[26] == "beam" and words[29] == "+-"
                  and words[32] == "px")
        if ((len(words) != 19 and not tilted) or words[0] != "center" or words[4] != "+-"
                or words[7] != "px" or words[11] != "measure" or words[13] != "residual"
                or words[15] != "pairs" or words[17] != "of"):
            raise Error("Failed", f"unexpected report line: {line!r}")
        self.rotation = (float(words[20]), float(words[21])) if tilted else None
        self.rotation_sigma = (float(words[23]), float(words[24])) if tilted else None
        self.beam = (float(words[27]), float(words[28])) if tilted else None
        self.beam_sigma = (float(words[30]), float(words[31])) if tilted else None
        self.line = line
        self.center = (float(words[2]), float(words[3]))
        self.sigma = (float(words[5]), float(words[6]))
        self.rsys = words[8]
        self.world = (float(words[9]), float(words[10]))
        self.measure = float(words[12])
        self.residual = None if words[14] == "-" else float(words[14])
        self.pairs = int(words[16])
        self.pairs_available = int(words[18])
        self.image = image

    def __repr__(self):
        return (f"Center(center={self.center}, sigma={self.sigma}, rsys={self.rsys!r}, "
                f"world={self.world}, measure={self.measure}, residual={self.residual}, "
                f"pairs={self.pairs}, pairs_available={self.pairs_available}"
                + (f", rotation={self.rotation}, rotation_sigma={self.rotation_sigma}, "
                   f"beam={self.beam}, beam_sigma={self.beam_sigma}" if self.rotation else "")
                + ")")


def find_center(image, verbose=False, mask=None, **options):
    """The beam center of vorn_center on an image in memory (vorn.Image, or a 2-dimensional
    array without header): the point through which the image best matches its own point
    inversion, searched from the header's center (or i1cen=...) within srad pixels. Returns a
    vorn.Center with the same figures as the program's report line; a search that finds no
    center raises vorn.Error with the program's message.

    Options are those of the program without their sign, with its defaults (reference system
    Center): srad=20, rin=..., rout=... (pixels), pois=False (the variances are not counts),
    poni="g%.poni" (the geometry with the found center as a PONI file of version 2),
    tilt=True (fit the detector rotations 1 and 2 with the point of normal incidence; needs
    the pixel sizes and the sample distance, i1pix=..., i1dis=...),
    rsys="normal", i1cen=(251.3, 262.7), i1dum=-1, ... With `verbose` the protocol is printed.
    The masked pixels of a numpy masked array and the non-zero pixels of `mask` (as for pinv)
    are left out like dummies.
    """
    protocol = []
    out = _run("vorn.find_center", [image], options, verbose, _CENTER_OPTIONS, protocol, mask)
    for line in protocol[0].splitlines():
        if line.startswith("center "):
            return Center(line, out)
    raise Error("Failed", "vorn_center reported no center")
