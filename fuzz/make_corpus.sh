#!/bin/sh
# Writes the seed corpora of the fuzz targets: valid qmr files made by the library's writer
# (qmrio_seeds), small CBF and TIFF files (formats_seeds), hand-made headers that reach the
# reader's odd corners, BSL header files, expressions, key texts, dialogue answers and PONI files.
#   make_corpus.sh BIN_DIR OUT_DIR
# BIN_DIR holds the built qmrio_seeds; OUT_DIR/<target>/ receives the seeds of each target.
set -eu
bin=$1
out=$2
rm -rf "$out"
mkdir -p "$out/qmrio" "$out/bsl" "$out/cbf" "$out/tiff" "$out/numio" "$out/keys" "$out/dialogue" "$out/poni" "$out/h5io"

# seed TARGET NAME TEXT: one seed, TEXT with printf's backslash escapes (\n, \r, \\).
seed() {
  printf '%b' "$3" >"$out/$1/$2"
}

# ---- qmr files
"$bin/qmrio_seeds" "$out/qmrio"
# Old-style blocks without block keys: a comment, a value continued over a line end, a
# binary section of 8 bytes, and a second block whose symbols share a line.
seed qmrio old-style '{\nHeaderID = EH:000003:000000:000000 ;\nImage = 3 ;\nSize = 8 ;\n# comment\nTitle = a\\\r\n b ;text;\n}\n12345678{\nImage = 4;Size = 0;\n}\n'
# A block whose binary section is shorter than its array.
seed qmrio short-array '{\r\nQMR_DataBlockID = 1.Image.Psd ;\r\nQMR_BinarySize = 512 ;\r\nDim_1 = 2 ;\r\nDim_2 = 3 ;\r\nDataType = FloatValue ;\r\n  \r\n}\n012345678901234567890123'
# A general block that announces a block boundary.
seed qmrio boundary '{\r\nQMR_DataFormatVersion = 2.42 ;\r\nQMR_DataBlocks = 1            ;\r\nQMR_BlockBoundary = 512 ;\r\nQMR_DataKey-1 = Image.Psd ;\r\n}\n{\r\nQMR_DataBlockID = 7.Image.Psd ;\r\nQMR_BinarySize = 0 ;\r\n}\n'

# ---- BSL header files: two header lines, then an indicator line (extents, frame count and
# seven more numbers) and a binary file name per memory. The fuzz target provides
# frames.bin (4 frames of 4 x 4 floats) and short.bin (10 bytes).
seed bsl one-memory 'first header\nsecond header\n   4   4   4   0   0   0   0   0   0   1\nframes.bin\n'
seed bsl two-memories 'title\nsub title\n   4   4   2   0   0   0   0   0   0   1\nframes.bin\n   2   2   1   0   0   0   0   0   0   0\nshort.bin\n'
seed bsl missing-file 'a\nb\n   8   8   1   0   0   0   0   0   0   0\nnone.bin\n'

# ---- CBF and TIFF files: small valid files written by formats_seeds
"$bin/formats_seeds" "$out"

# ---- expressions: numbers, units, functions, casts, conditions, programs of _x and _y
i=0
for e in '(long int)(double)(round)2.5' 'pow(-8,1/3)' 'degF2degC(212)_K' '0x1p3e' \
  '_x?_y:1/0' '1<2==1&&!0||0' '2*pi()' 'sqrt(abs(_x))*1.5_mm+_x%3' '1+mm' '12.4_keV' \
  'h*c/(12.4_keV)' '-2147483647-1' '7%-1' 'atan2(_y,_x)*180/pi' 'gamma(0.5)' \
  'min(_x,_y,3)' '1e308*10' '(round)-2.5' 'true+yes-no' '_x*2+1'; do
  i=$((i + 1))
  printf '%s' "$e" >"$out/numio/expr-$i"
done

# ---- key texts: key words, header keys of the file blocks, nesting, environment variables
# and file name patterns
i=0
for k in '[FNAME,1]_[INUM,2,1]_[Title,1,2]' '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[x]]]' \
  'run[FNUM,1]_[INUM,2].qmr' '[Center_1,1,1]*2' '[Link,1]' '[Deep,1]' '[CYCLES]+[LNUM,2]' \
  '[FPATH,1][MNUM]' '$VORN_FUZZ_A/${VORN_FUZZ_LONG}x' '${VORN_FUZZ_NEST}_%%%%.qmr' \
  '~/data/img_%%%%%%,3,1.qmr' 'file.qmr,2,8' '${UNSET_VARIABLE' '[Title'; do
  i=$((i + 1))
  printf '%s' "$k" >"$out/keys/key-$i"
done

# ---- dialogue: words of a command line (one per line), then the same text as answers
seed dialogue answers 'input.qmr # comment\n  7 \n$nul\n...\n'
seed dialogue badmode '-omod\nOLD\n'
seed dialogue help '+h\n'
seed dialogue options '-i1fst\n3\n-rsys\nnormal\nfile.qmr,2,8\n'
seed dialogue abort '=\n$exit\n'
seed dialogue expressions '-odum\n-1_mm*2\n-odim\n[Dim_1,1]\n'

# ---- PONI files: both versions, a broken Detector_config, odd numbers
poni_geo='Distance: 0.25\nPoni1: 0.0061\nPoni2: 0.0157\nRot1: 0.03\nRot2: -0.045\nRot3: 0.087\n'
seed poni v2 "# Nota: C-Order\nponi_version: 2\nDetector: Detector\nDetector_config: {\"pixel1\": 0.0001, \"pixel2\": 0.000172, \"max_shape\": [96, 140]}\n${poni_geo}Wavelength: 1e-10\n"
seed poni v1 "PixelSize1: 1e-4\r\nPixelSize2: 1.72e-4\r\nSplineFile: None\r\n${poni_geo}"
seed poni v21 "poni_version: 2.1\nDetector: Detector\nDetector_config: {\"pixel1\": 1e-4, \"pixel2\": 1e-4, \"max_shape\": null, \"orientation\": 3, \"splineFile\": null}\nDist: 1e300\nPoni1: -1e-300\nPoni2: 1e999\nRot1: 1.5707963267948966\nRot2: 1.5707963267948966\nRot3: nan\n"
seed poni broken "poni_version: 2\nDetector: Pilatus1M\nDetector_config: {\"pixel1\": [1, [2]], \"a\\\"b\": \"\\u00e9\n${poni_geo}"
# ---- HDF5 files written by h5py (Debian's Python with h5py and hdf5plugin)
/usr/bin/python3 "$(dirname "$0")/../tests/support/h5fixture.py" seeds "$out/h5io"
