"""Kestrin's PDF layout pack: the engine lives in pdf2zh.kestrin_engine."""
