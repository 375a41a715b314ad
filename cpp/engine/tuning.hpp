// The engine's tuning constants, each with the measurement that chose it.
// None of them changes a result; they trade time against memory.
#pragma once

#include <cstddef>

namespace FormulaAnnotation::tuning {

// Residue tables one batch keeps for its engines, by element set. A set with
// hydrogen and all fifteen elements holds about 1.5 MiB at W3's windows; the
// tables of a heavy lightest element (K: 232,000 residues) 10 to 30 MiB.
constexpr std::size_t TABLE_BYTES_PER_BATCH = std::size_t{64} << 20;

// Engines that expect at least this many queries list their lightest
// weights' combinations (a mass-list batch's engines expect thousands; a
// fragment engine a spectrum's few peaks, for which the listing would not pay).
constexpr std::size_t LISTING_MIN_QUERIES = 64;

// A listing of every allowed weight with at most this many combinations is
// far cheaper to make than residue tables of COSTLY_TABLE_ROWS rows or more,
// the tables of element sets without hydrogen, so even an engine that answers
// one query takes it. With hydrogen the tables are cheap and shared by the
// batch's engines: small listings per fragment engine made W4 12% slower.
constexpr std::size_t SMALL_LISTING_COMBINATIONS = 1024;
constexpr long long COSTLY_TABLE_ROWS = 16384;

// A walk asks its batch whether to stop every this many nodes and formulas:
// about a millisecond of work.
constexpr unsigned STOP_CHECK_INTERVAL = 1u << 16;

// A query's scratch beyond this is released after the query, so that one
// enormous query does not keep its memory for the rest of a batch.
constexpr std::size_t SCRATCH_KEEP_BYTES = std::size_t{8} << 20;

}  // namespace FormulaAnnotation::tuning
