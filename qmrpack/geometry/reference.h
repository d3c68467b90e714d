#pragma once

// Reference systems: the formulas that turn an image's geometry values into the offset and
// pixel size of world coordinates, world = (index + Off) * Ps, and the conversions between two
// systems.
//
// Along one axis, pixel i has its centre at index coordinate i and covers i - 0.5 to i + 0.5;
// its array coordinate is the index plus DAI, so that it covers i to i + 1. Everything here is
// float arithmetic in the order written: results must match bit for bit wherever they are
// computed.

#include <algorithm>
#include <cstdint>

// ---- coordinates ---------------------------------------------------------------------------

/// Index coordinate of the first pixel centre.
inline constexpr float INDEXSTART = 0.0f;
/// Index coordinate of the lower border of the first pixel.
inline constexpr float LOWERBORDER = -0.5f;
/// Array coordinate minus index coordinate.
inline constexpr float DAI = 0.5f;
/// Array coordinate of the first pixel centre.
inline constexpr float ARRAYSTART = INDEXSTART + DAI;

/// Wavelength (m) at which the Vorn system equals the Tangens system: Vorn world coordinates
/// count per nanometre.
inline constexpr float WaveLength0 = 1e-9f;

/// World coordinate of index coordinate `I`: (I + Off) * Ps.
constexpr float WORLD(float I, float Off, float Ps) { return (I + Off) * Ps; }

/// Index coordinate of world coordinate `W`: W / Ps - Off.
constexpr float INDEX(float W, float Off, float Ps) { return W / Ps - Off; }

/// WaveLength0 / W for a wavelength `W` in metres.
constexpr float WAVENUMBER(float W) { return WaveLength0 / W; }

// ---- offsets and pixel sizes of the reference systems --------------------------------------
//
// Each sets the offset `Off` (O) and the pixel size `Ps` (O) of one coordinate from the header
// values O (offset), C (center), P (pixel size), S (sample distance) and W (wavelength), all (I).
// The Region system is REALREF with the bin size in place of the pixel size.

/// Array system: Off = 0.5, Ps = 1.
constexpr void ARRAYREF(float& Off, float& Ps) {
  Off = ARRAYSTART;
  Ps = 1.0f;
}

/// Image system: Off = O + 0.5, Ps = 1.
constexpr void IMAGEREF(float& Off, float& Ps, float O) {
  Off = O + DAI;
  Ps = 1.0f;
}

/// Center system: Off = O - C + 0.5, Ps = 1.
constexpr void CENTERREF(float& Off, float& Ps, float O, float C) {
  Off = O - C + DAI;
  Ps = 1.0f;
}

/// Real system: Off = O + 0.5, Ps = P.
constexpr void REALREF(float& Off, float& Ps, float O, float P) {
  Off = O + DAI;
  Ps = P;
}

/// Normal system: Off = O - C + 0.5, Ps = P.
constexpr void NORMALREF(float& Off, float& Ps, float O, float P, float C) {
  Off = O - C + DAI;
  Ps = P;
}

/// Tangens system: Normal with Ps = P / S.
constexpr void TANGENSREF(float& Off, float& Ps, float O, float P, float C, float S) {
  NORMALREF(Off, Ps, O, P / S, C);
}

/// Vorn system: Normal with Ps = (P / S) * WAVENUMBER(W).
constexpr void VORNREF(float& Off, float& Ps, float O, float P, float C, float S, float W) {
  NORMALREF(Off, Ps, O, (P / S) * WAVENUMBER(W), C);
}

// ---- reference system <-> user system ------------------------------------------------------

/// Reference world coordinate `RW` expressed in the user system: (RW / RPs - ROff + UOff) * UPs.
constexpr float REF2USER(float RW, float ROff, float RPs, float UOff, float UPs) {
  return WORLD(INDEX(RW, ROff, RPs), UOff, UPs);
}

/// User world coordinate `UW` expressed in the reference system: (UW / UPs - UOff + ROff) * RPs.
constexpr float USER2REF(float UW, float ROff, float RPs, float UOff, float UPs) {
  return WORLD(INDEX(UW, UOff, UPs), ROff, RPs);
}

/// Reference distance `DRW` in the user system: DRW * (UPs / RPs).
constexpr float DREF2DUSER(float DRW, float RPs, float UPs) { return DRW * (UPs / RPs); }

/// User distance `DUW` in the reference system: DUW * (RPs / UPs).
constexpr float DUSER2DREF(float DUW, float RPs, float UPs) { return DUW * (RPs / UPs); }

// ---- binning -------------------------------------------------------------------------------

/// Updates offset `O`, bin size `B`, pixel size `P` and center `C` (IO) of one coordinate for an
/// image binned by `Bin` pixels (values below 1 count as 1), so that the Region, Real, Normal,
/// Tangens and Vorn world coordinates of the pixel borders stay where they were.
constexpr void AREBIN(float& O, float& B, float& P, float& C, std::int32_t Bin) {
  const std::int32_t b = std::max<std::int32_t>(1, Bin);
  // The lower border of the first binned pixel stays on that of the first unbinned pixel; the
  // first term is zero because ARRAYSTART + LOWERBORDER is.
  O = ((ARRAYSTART + LOWERBORDER) * static_cast<float>(1 - b) + O) / static_cast<float>(b);
  B = B * static_cast<float>(b);
  P = P * static_cast<float>(b);
  C = C / static_cast<float>(b);
}

/// Display name of reference system `refsys` ("Array" ... "Vorn"), "<unknown>" otherwise.
const char* reftostr(std::int32_t refsys);
