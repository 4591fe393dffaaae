#include "support/easy_count.h"

namespace varnhold::testing {
namespace {

constexpr int KNIGHT_STEPS[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
constexpr int KING_STEPS[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

bool onBoard(int file, int rank) {
    return file >= 0 && file < 8 && rank >= 0 && rank < 8;
}

struct Board {
    uint8_t code[64];
    int us;
    int at(int file, int rank) const { return code[rank * 8 + file]; }
    bool own(int c) const { return c != 0 && (c >> 3) == us; }
    bool enemy(int c) const { return c != 0 && (c >> 3) != us; }

    // Squares a slider on (file, rank) reaches along (df, dr): empty ones and the first occupied one.
    template <typename Visit>
    void walk(int file, int rank, int df, int dr, Visit visit) const {
        for (file += df, rank += dr; onBoard(file, rank); file += df, rank += dr) {
            visit(file, rank);
            if (at(file, rank) != 0) return;
        }
    }

    // Whether an enemy piece attacks (file, rank).
    bool attacked(int file, int rank) const {
        for (const auto& s : KNIGHT_STEPS) {
            const int f = file + s[0], r = rank + s[1];
            if (onBoard(f, r) && enemy(at(f, r)) && (at(f, r) & 7) == Knight) return true;
        }
        for (const auto& s : KING_STEPS) {
            const int f = file + s[0], r = rank + s[1];
            if (onBoard(f, r) && enemy(at(f, r)) && (at(f, r) & 7) == King) return true;
            // An enemy slider of the step's kind nearest along this direction.
            bool hit = false;
            walk(file, rank, s[0], s[1], [&](int wf, int wr) {
                const int c = at(wf, wr);
                const bool diagonal = s[0] != 0 && s[1] != 0;
                if (enemy(c) && ((c & 7) == Queen || (c & 7) == (diagonal ? Bishop : Rook))) hit = true;
            });
            if (hit) return true;
        }
        const int enemyUp = us == 0 ? -1 : 1;  // enemy pawns move towards us
        for (int df : {-1, 1}) {
            const int f = file + df, r = rank - enemyUp;
            if (onBoard(f, r) && enemy(at(f, r)) && (at(f, r) & 7) == Pawn) return true;
        }
        return false;
    }
};

}  // namespace

uint32_t hostEasyCount(const Position& position) {
    Board b;
    for (int s = 0; s < 64; ++s) b.code[s] = position.board[s];
    b.us = position.sideToMove;
    const int up = b.us == 0 ? 1 : -1;
    const int lastRank = b.us == 0 ? 7 : 0;
    uint32_t count = 0;
    bool kingDone = false;
    for (int square = 0; square < 64; ++square) {
        const int c = b.code[square];
        if (!b.own(c)) continue;
        const int file = square & 7, rank = square >> 3;
        switch (c & 7) {
            case Pawn: {
                if (!onBoard(file, rank + up)) break;
                const uint32_t weight = rank + up == lastRank ? 4 : 1;
                if (b.at(file, rank + up) == 0) {
                    count += weight;
                    if (rank == (b.us == 0 ? 1 : 6) && b.at(file, rank + 2 * up) == 0) ++count;
                }
                for (int df : {-1, 1}) {
                    if (onBoard(file + df, rank + up) && b.enemy(b.at(file + df, rank + up))) count += weight;
                }
                break;
            }
            case Knight:
                for (const auto& s : KNIGHT_STEPS) {
                    if (onBoard(file + s[0], rank + s[1]) && !b.own(b.at(file + s[0], rank + s[1]))) ++count;
                }
                break;
            case Bishop:
            case Rook:
            case Queen:
                for (const auto& s : KING_STEPS) {
                    const bool diagonal = s[0] != 0 && s[1] != 0;
                    if ((c & 7) != Queen && diagonal != ((c & 7) == Bishop)) continue;
                    b.walk(file, rank, s[0], s[1], [&](int f, int r) { count += b.own(b.at(f, r)) ? 0 : 1; });
                }
                break;
            case King: {
                if (kingDone) break;
                kingDone = true;
                Board without = b;
                without.code[square] = 0;
                for (const auto& s : KING_STEPS) {
                    const int f = file + s[0], r = rank + s[1];
                    if (onBoard(f, r) && !b.own(b.at(f, r)) && !without.attacked(f, r)) ++count;
                }
                break;
            }
        }
    }
    return count;
}

std::vector<uint32_t> hostEasyCounts(const std::vector<Position>& positions) {
    std::vector<uint32_t> counts;
    counts.reserve(positions.size());
    for (const Position& p : positions) counts.push_back(hostEasyCount(p));
    return counts;
}

std::vector<Position> withoutState(std::vector<Position> positions) {
    for (Position& p : positions) {
        p.castling = 0;
        p.epSquare = NO_SQUARE;
    }
    return positions;
}

}  // namespace varnhold::testing
