#include "encodings/slices.h"

#include "gpu/upload.h"

namespace varnhold {

NibbleSliceLanes packNibbleSlices(const std::vector<Position>& positions) {
    const size_t n = positions.size();
    NibbleSliceLanes lanes;
    lanes.bit0.assign(n, 0);
    lanes.bit1.assign(n, 0);
    lanes.bit2.assign(n, 0);
    lanes.black.assign(n, 0);
    lanes.stm.assign(n, 0);
    for (size_t b = 0; b < n; ++b) {
        for (int s = 0; s < 64; ++s) {
            const unsigned code = positions[b].board[s];
            const uint64_t bit = 1ull << s;
            if (code & 1u) lanes.bit0[b] |= bit;
            if (code & 2u) lanes.bit1[b] |= bit;
            if (code & 4u) lanes.bit2[b] |= bit;
            if (code & 8u) lanes.black[b] |= bit;
        }
        lanes.stm[b] = positions[b].sideToMove;
    }
    return lanes;
}

ColorTypeSliceLanes packColorTypeSlices(const std::vector<Position>& positions) {
    const size_t n = positions.size();
    ColorTypeSliceLanes lanes;
    for (auto* lane : {&lanes.w0, &lanes.w1, &lanes.w2, &lanes.b0, &lanes.b1, &lanes.b2}) lane->assign(n, 0);
    lanes.stm.assign(n, 0);
    for (size_t b = 0; b < n; ++b) {
        for (int s = 0; s < 64; ++s) {
            const unsigned code = positions[b].board[s];
            const uint64_t bit = 1ull << s;
            const bool black = (code & 8u) != 0;
            if (code & 1u) (black ? lanes.b0 : lanes.w0)[b] |= bit;
            if (code & 2u) (black ? lanes.b1 : lanes.w1)[b] |= bit;
            if (code & 4u) (black ? lanes.b2 : lanes.w2)[b] |= bit;
        }
        lanes.stm[b] = positions[b].sideToMove;
    }
    return lanes;
}

EasyPieceTasks buildEasyPieceTasks(const std::vector<Position>& positions) {
    EasyPieceTasks tasks;
    const size_t room = 16 * positions.size();
    tasks.board.reserve(room);
    tasks.square.reserve(room);
    tasks.piece.reserve(room);
    for (size_t b = 0; b < positions.size(); ++b) {
        const Position& p = positions[b];
        for (int s = 0; s < 64; ++s) {
            const unsigned code = p.board[s];
            if ((code & 7u) == 0 || (code >> 3) != p.sideToMove) continue;
            tasks.board.push_back(static_cast<uint32_t>(b));
            tasks.square.push_back(static_cast<uint8_t>(s));
            tasks.piece.push_back(static_cast<uint8_t>(code & 7u));
        }
    }
    return tasks;
}

NibbleSliceSoaDevice uploadNibbleSlices(const NibbleSliceLanes& lanes, DeviceBuffers& buffers) {
    NibbleSliceSoaDevice view;
    view.bit0 = buffers.upload(lanes.bit0, "nbs bit0");
    view.bit1 = buffers.upload(lanes.bit1, "nbs bit1");
    view.bit2 = buffers.upload(lanes.bit2, "nbs bit2");
    view.black = buffers.upload(lanes.black, "nbs black");
    view.stm = buffers.upload(lanes.stm, "nbs stm");
    return view;
}

EasyPieceTaskDevice uploadEasyPieceTasks(const EasyPieceTasks& tasks, DeviceBuffers& buffers) {
    EasyPieceTaskDevice view;
    view.board = buffers.upload(tasks.board, "task board");
    view.square = buffers.upload(tasks.square, "task square");
    view.piece = buffers.upload(tasks.piece, "task piece");
    return view;
}

ColorTypeSliceSoaDevice uploadColorTypeSlices(const ColorTypeSliceLanes& lanes, DeviceBuffers& buffers) {
    ColorTypeSliceSoaDevice view;
    view.w0 = buffers.upload(lanes.w0, "ctb w0");
    view.w1 = buffers.upload(lanes.w1, "ctb w1");
    view.w2 = buffers.upload(lanes.w2, "ctb w2");
    view.b0 = buffers.upload(lanes.b0, "ctb b0");
    view.b1 = buffers.upload(lanes.b1, "ctb b1");
    view.b2 = buffers.upload(lanes.b2, "ctb b2");
    view.stm = buffers.upload(lanes.stm, "ctb stm");
    return view;
}

}  // namespace varnhold
