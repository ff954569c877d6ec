// Test helper for fill_sequence.comp.
#pragma once
#ifndef SEQUENCE_STEP
#define SEQUENCE_STEP 1u
#endif

uint sequenceValue(uint i) { return i * SEQUENCE_STEP + 7u; }
