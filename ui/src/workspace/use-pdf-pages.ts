// The page state of a PDF file: how many pages it has, which are selected,
// the page shown and the last request to scroll to one.
import { useEffect, useRef, useState } from "react";
import { normalisePages, parsePageRange } from "../lib/pages";
import { allPages, clampPage } from "./view-logic";

export interface NavigationRequest {
  pageNumber: number;
  requestId: number;
}

export function usePdfPages(documentId: string | null, sourceFileId: string | null) {
  const [pageCount, setPageCount] = useState(0);
  const [selectedPages, setSelectedPages] = useState<number[]>([]);
  const [currentPage, setCurrentPage] = useState(1);
  const [navigationRequest, setNavigationRequest] = useState<NavigationRequest | null>(null);
  // Whether a run translates the selected pages again even where done.
  const [force, setForce] = useState(false);
  const navigationCounter = useRef(0);

  useEffect(() => {
    setPageCount(0);
    setSelectedPages([]);
    setForce(false);
  }, [documentId]);
  useEffect(() => {
    setCurrentPage(1);
    setNavigationRequest(null);
  }, [documentId, sourceFileId]);

  return {
    pageCount,
    selectedPages,
    setSelectedPages,
    currentPage,
    setCurrentPage,
    navigationRequest,
    force,
    setForce,
    navigate: (page: number) => {
      if (pageCount <= 0) return;
      const clamped = clampPage(page, pageCount);
      navigationCounter.current += 1;
      setCurrentPage(clamped);
      setNavigationRequest({ pageNumber: clamped, requestId: navigationCounter.current });
    },
    selectRange: (text: string) => {
      const pages = normalisePages(parsePageRange(text), pageCount);
      if (pages.length > 0) setSelectedPages(pages);
    },
    selectAll: () => setSelectedPages(allPages(pageCount)),
    deselectAll: () => setSelectedPages([]),
    countChanged: (count: number) => {
      setPageCount(count);
      setCurrentPage((page) => clampPage(page, count));
    },
  };
}

export type PdfPages = ReturnType<typeof usePdfPages>;
