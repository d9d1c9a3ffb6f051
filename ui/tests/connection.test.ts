import { describe, expect, test } from "vitest";
import { connectionLoss, lossOf, onConnectionLoss, reportConnectionBack, reportConnectionLoss } from "../src/lib/connection";

describe("a tab's connection to its application", () => {
  test.each([
    [{ networkError: true }, "exited"],
    [{ status: 403 }, "restarted"],
    [{ status: 200 }, null],
    [{ status: 500 }, null],
  ])("%j reads %j", (failure, loss) => {
    expect(lossOf(failure)).toBe(loss);
  });

  test("a silence that ends clears the notice; a refusal stays", () => {
    const seen: (string | null)[] = [];
    const stop = onConnectionLoss((loss) => seen.push(loss));
    reportConnectionLoss("exited");
    reportConnectionBack();
    expect(connectionLoss()).toBeNull();
    reportConnectionLoss("restarted");
    reportConnectionLoss("exited");
    reportConnectionBack();
    expect(connectionLoss()).toBe("restarted");
    expect(seen).toEqual(["exited", null, "restarted"]);
    stop();
  });
});
